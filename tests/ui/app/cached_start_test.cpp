// A restart while the homeserver accepts connections and never answers: the program's own restore
// and main view draw the saved login's rooms from its store. The login and its rooms are made
// against tools/homeserver; the restart then points the saved login at a silent port.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtQml/qqmlextensionplugin.h>

#include <fstream>
#include <set>

#include "core/files.h"
#include "core/result_task.h"
#include "matrix/client/client.h"
#include "session/login.h"
#include "session/stored_session.h"
#include "shell/prefs.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"
#include "support/view_harness.h"
#include "ui/app/app_view.h"
#include "ui/components/theme.h"
#include "ui/main/room_list_model.h"

Q_IMPORT_QML_PLUGIN(Kivo_Ui_AppPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_SignInPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_MainPlugin)

using kivo::test::wait_until;
using kivo::ui::AppView;

namespace {

// Takes every connection and never writes a byte.
class SilentServer {
public:
    bool listen() {
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (auto* socket = server_.nextPendingConnection()) sockets_.push_back(socket);
        });
        return server_.listen(QHostAddress::LocalHost, 0);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()); }
    std::size_t connections() const { return sockets_.size(); }

private:
    QTcpServer server_;
    std::vector<QTcpSocket*> sockets_;  // children of the server
};

std::set<QString> model_names(const kivo::ui::main_view::RoomListModel& model) {
    std::set<QString> names;
    for (int i = 0; i < model.rowCount(); ++i)
        names.insert(model.data(model.index(i), kivo::ui::main_view::RoomListModel::NameRole).toString());
    return names;
}

}  // namespace

TEST(CachedStart, ARestartWhileTheServerNeverAnswersDrawsTheCachedRooms) {
    kivo::test::TestHomeserver server;
    ASSERT_TRUE(server.start()) << server.error();
    server.register_user("alice", "pw");
    auto token = server.login("alice", "pw");
    std::map<std::string, QString> rooms;
    for (const char* name : {"Кухня", "Дача"}) {
        auto created = server.request("POST", "/_matrix/client/v3/createRoom", {{"name", name}}, token.access_token);
        ASSERT_EQ(created.status, 200) << created.raw.toStdString();
        rooms[created.body.value("room_id", "")] = QString::fromUtf8(name);
    }

    kivo::RuntimeOwner owner;
    TempDir data;
    {
        auto handle = owner.handle();
        auto job = [handle, dir = data.path(), url = server.base_url_string()] {
            return kivo::session::login(handle, dir, url, "alice", mx::SecretString("pw"), "", {});
        };
        auto task = handle.spawn(std::move(job));
        auto session = QCoro::waitFor(std::move(task));
        ASSERT_TRUE(session) << session.error().display();
        std::weak_ptr<mx::Client> client = (*session)->client;
        session->reset();
        ASSERT_TRUE(wait_until([&] { return client.expired(); }));
    }

    SilentServer silent;
    ASSERT_TRUE(silent.listen());
    const auto session_file = kivo::session::session_path(data.path());
    auto saved = kivo::session::decode_session_file(*kivo::read_file(session_file), kivo::session::platform_protect());
    ASSERT_TRUE(saved) << saved.error().display();
    saved->stored.homeserver = silent.url();
    std::ofstream(session_file, std::ios::trunc) << kivo::session::write_stored_session(saved->stored).view();

    TempDir prefs_dir;
    kivo::prefs::PrefsStore prefs(prefs_dir.path(), kivo::prefs::Prefs{});
    kivo::ui::Theme theme(nullptr);
    theme.apply_theme(false);
    // Requests wait far longer than the test does: only a start that asks nothing of the server
    // draws the rows in time.
    kivo::session::SessionOptions patient;
    patient.request.timeout = std::chrono::minutes(10);
    auto view = std::make_unique<AppView>(owner.handle(), data.path(), &prefs, patient);
    kivo::test::ViewHarness ui;
    ASSERT_TRUE(ui.load(QUrl("qrc:/Kivo/Ui/App/Main.qml"), {{"view", QVariant::fromValue(view.get())}}))
        << ui.error().toStdString();
    ASSERT_TRUE(ui.show());
    view->start();

    ASSERT_TRUE(wait_until([&] { return view->main_view() && view->main_view()->rooms()->rowCount() == 2; }));
    auto* main = view->main_view();
    EXPECT_EQ(model_names(*main->rooms()), (std::set<QString>{"Кухня", "Дача"}));
    for (const auto& [id, name] : rooms) {
        SCOPED_TRACE(id);
        const QString row = QString::fromStdString("room-" + id + "-name");
        ASSERT_TRUE(wait_until([&] { return ui.shown(row); }));
        EXPECT_EQ(ui.find(row)->property("text").toString(), name);
    }
    // The server was asked, and has not answered.
    EXPECT_GE(silent.connections(), 1u);
    EXPECT_NE(main->sync_state(), kivo::ui::main_view::MainView::Sync::Running);

    // Closing lets go of the session at once, though its requests never got an answer.
    std::weak_ptr<mx::Client> client = main->session()->client;
    ui.unload();
    view.reset();
    EXPECT_TRUE(wait_until([&] { return client.expired(); }, 10000));
}
