#pragma once
// The suites of the self-update against a loopback release host: one fake
// HTTPS server and one signing key for the suite, each test starting with
// no routes and no requests, the network seam pointed at the fake and the
// update settings trusting the key and the download hosts.

#include <gtest/gtest.h>

#include "self_update/settings.hpp"
#include "self_update/signing.hpp"
#include "support/fake_https.hpp"

namespace kelvo::self_update::testkit {

inline constexpr const char* kWeb = "github.com";

class ReleaseHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new kelvo::testing::FakeHttps();
    key_ = new SigningKey(*generate_signing_key());
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
    delete key_;
    key_ = nullptr;
  }
  void SetUp() override {
    fake_->clear_routes();
    fake_->clear_requests();
    seam_ = fake_->install_seam();
    settings_.owner = "kelvo-launcher";
    settings_.repository = "kelvo-launcher";
    settings_.public_key_base64 = key_->public_key_base64();
    settings_.web_host = kWeb;
    settings_.download_hosts = {kWeb, "objects.githubusercontent.com"};
  }

  static inline kelvo::testing::FakeHttps* fake_ = nullptr;
  static inline SigningKey* key_ = nullptr;
  kelvo::testing::SeamGuard seam_;
  UpdateSettings settings_;
};

}  // namespace kelvo::self_update::testkit
