#pragma once
// The fixture of the end-to-end runs that sign in: the test build of the program (it trusts the
// test authorities of the fakes) in temporary XDG directories, with the account service and model
// gateway faked over TLS on one origin and the sync service on another, both taken from the
// environment.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "account/fake_account_service.hpp"
#include "e2e_process.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/testing/fake_sync_service.hpp"

namespace orbel::e2e {

class AccountProgramTest : public ::testing::Test {
 protected:
  AccountProgramTest();
  ~AccountProgramTest() override;

  // Starts the program and waits until its socket and token are there.
  std::unique_ptr<Process> start();
  // orbel-ipc with `args`, in this fixture's environment.
  Output ipc(std::vector<std::string> args);
  // The command's JSON answer; fails the test when the command fails or answers no JSON.
  core::JsonValue invoke_json(const std::string& command, const std::string& arguments);
  // The same for an answer that must be a JSON object.
  core::JsonObject invoke_object(const std::string& command, const std::string& arguments);
  // Signs in by SMS code against the fake account service; fails the test otherwise.
  void sign_in();
  // A device of its own (data and runtime directories under the scratch directory) for
  // `user`, whom the account service signs in from now on.
  void use_new_device(const std::string& user);

  TempDir scratch_;
  desktop::account::testing::FakeAccountService service_;
  // Accepts the tokens the account service hands out to its user.
  orbel::testing::FakeSyncService sync_;
  std::string data_;     // XDG_DATA_HOME
  std::string runtime_;  // XDG_RUNTIME_DIR
  Environment env_;      // a derived fixture may add to it before `start`
};

}  // namespace orbel::e2e
