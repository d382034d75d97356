#pragma once
// A fixture base for a suite that shares one loopback HTTPS server: it is
// started before the suite's first test and stopped after its last (a server
// per test would mint a CA and bind a port each time), and each test starts
// with no routes, no recorded requests, fresh peaks and the client's network
// seam pointed at it.

#include <gtest/gtest.h>

#include "support/fake_https.hpp"

namespace kelvo::testing {

template <class Base = ::testing::Test>
class SuiteHttpsTest : public Base {
 protected:
  static void SetUpTestSuite() { server_ = new FakeHttps(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    server_->clear_routes();
    server_->clear_requests();
    server_->reset_peaks();
    seam_ = server_->install_seam();
  }

  static inline FakeHttps* server_ = nullptr;
  SeamGuard seam_;
};

}  // namespace kelvo::testing
