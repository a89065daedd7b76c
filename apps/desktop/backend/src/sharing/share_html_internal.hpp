#pragma once
// Kept for the reader's check until it includes sharing/share_html_syntax.hpp itself.

#include "sharing/share_html_syntax.hpp"
