// A failed sign-in leaves a line in "kivo.log" for whoever reads it later, and nothing secret.
#include <gtest/gtest.h>

#include <spdlog/sinks/null_sink.h>

#include <string>

#include "core/files.h"
#include "core/log.h"
#include "core/runtime.h"
#include "shell/prefs.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"
#include "ui/signin/login_view.h"

using kivo::test::TestHomeserver;
using kivo::test::wait_until;

namespace {

// Both strings are distinctive enough that a hit in the log can only come from the password itself
// being written.
constexpr const char* kPassword = "alice-secret-7d1f";
constexpr const char* kWrongPassword = "not-her-password-93ab";

struct Case {
    const char* name;
    const char* password;
    nlohmann::ordered_json failure;  // a rule for /_test/fail, or null
    const char* expected;            // in the logged line
};

TEST(SignInLog, AFailedSignInWritesAWarningWithoutPasswordOrToken) {
    const Case cases[] = {
        {"wrong password", kWrongPassword, nullptr, "M_FORBIDDEN"},
        {"server fault",
         kPassword,
         {{"method", "POST"}, {"path_prefix", "/_matrix/client/v3/login"}, {"status", 500}, {"errcode", "M_UNKNOWN"}},
         "M_UNKNOWN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server, so a failure rule set for one case cannot reach the next.
        TestHomeserver server;
        ASSERT_TRUE(server.start()) << server.error();
        // The registered user is kept because the access token is one of the secrets searched for
        // below.
        const auto alice = server.register_user("alice", kPassword);
        // With a null rule the server is left alone and the wrong password alone causes the
        // refusal. With a rule the password is right and the 500 causes it.
        if (!c.failure.is_null()) {
            ASSERT_EQ(server.request("POST", "/_test/fail", c.failure).status, 200);
        }

        TempDir dir;
        ASSERT_TRUE(kivo::log::init(dir.path(), {}));
        {
            // The block ends before the log is read. Its locals go in reverse order, so the view
            // is destroyed before the store it points to and the runtime whose handle it was
            // given.
            kivo::RuntimeOwner owner;
            kivo::prefs::Prefs prefs;
            prefs.last_server = server.base_url_string();
            kivo::prefs::PrefsStore store(dir.path(), prefs);
            kivo::ui::LoginView view(owner.handle(), dir.path(), &store, QString(), {});
            // The view is still loading its login types at first, so the form is filled in and
            // submitted only after that has ended.
            ASSERT_TRUE(wait_until([&] { return !view.loading_types(); }));
            view.on_username_edited("alice");
            view.on_password_edited(c.password);
            view.submit();
            ASSERT_TRUE(wait_until([&] { return !view.logging_in(); }));
            EXPECT_FALSE(view.form_error().isEmpty());
        }
        // A second init points logging at another folder before the file is read, with a null sink
        // in place of stderr.
        kivo::log::InitOptions detach;
        detach.stderr_sink = std::make_shared<spdlog::sinks::null_sink_mt>();
        kivo::log::init(dir.path() / "missing", detach);

        const std::string log = kivo::read_file(dir.path() / "kivo.log").value_or("");
        const auto line = log.find(" WARN kivo::ui::signin: вход не удался: ");
        ASSERT_NE(line, std::string::npos) << log;
        // The search starts at the warning, so an error code logged earlier does not count.
        EXPECT_NE(log.find(c.expected, line), std::string::npos) << log;
        // The whole log is searched, not just the warning, and for both passwords whichever one
        // was typed.
        for (const std::string& secret : {std::string(kPassword), std::string(kWrongPassword), alice.access_token})
            EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
    }
}

}  // namespace
