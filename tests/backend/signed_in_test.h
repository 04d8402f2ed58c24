#pragma once
// Alice signed in through the session layer against a fresh tools/homeserver, the way the program
// signs in; bob is registered, and alice2_ is a second login of alice for looking at the server
// from outside.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "core/runtime.h"
#include "matrix/client/client.h"
#include "session/login.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"

namespace kivo::test {

class SignedInTest : public ::testing::Test {
protected:
    static constexpr const char* kPassword = "correct horse";

    kivo::Runtime rt() const { return owner_.handle(); }

    template <class F>
    auto run(F fn) {
        auto task = rt().spawn(std::move(fn));
        return QCoro::waitFor(std::move(task));
    }

    void SetUp() override {
        ASSERT_TRUE(server_.start()) << server_.error();
        server_.register_user("alice", kPassword);
        bob_ = server_.register_user("bob", kPassword);
        alice2_ = server_.login("alice", kPassword);
        auto dir = dir_.path();
        auto url = server_.base_url_string();
        auto handle = rt();
        auto s = run([=] {
            return kivo::session::login(handle, dir, url, "alice", mx::SecretString(std::string(kPassword)), "",
                                        kivo::session::SessionOptions{});
        });
        ASSERT_TRUE(s) << s.error().display();
        session_ = *s;
        client_ = session_->client;
        alice_ = server_.user_id("alice");
    }
    void TearDown() override {
        client_.reset();
        session_.reset();
    }

    // One request to the server from outside the client; the answer's status must be `status`.
    nlohmann::ordered_json call(const std::string& method, const std::string& path, const nlohmann::ordered_json& body,
                                const std::string& token, int status = 200) {
        auto answer = server_.request(method, path, body, token);
        EXPECT_EQ(answer.status, status) << method << " " << path << ": " << answer.raw.toStdString();
        return answer.body;
    }

    kivo::RuntimeOwner owner_;
    TestHomeserver server_;
    TempDir dir_;
    RegisteredUser bob_, alice2_;
    std::string alice_;
    std::shared_ptr<kivo::session::ActiveSession> session_;
    std::shared_ptr<mx::Client> client_;
};

}  // namespace kivo::test
