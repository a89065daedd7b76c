#pragma once
// The face of the phone verification that the Murlo import commands use: the two account-bound
// bodies and the front-end forms of their answers.

#include "account/phone_verification_internal.hpp"
