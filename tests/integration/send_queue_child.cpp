// A client process for the crash test: restores a session, queues messages, says so on stdout,
// then keeps sending until it is killed.
//   mx_send_queue_child <base url> <store folder> <user id> <device id> <token> <room id> <count>
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <iostream>

#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/send_queue.h"

namespace {

QCoro::Task<int> run(QStringList args) {
    mx::ClientBuilder builder;
    builder.homeserver_url(QUrl(args[1])).sqlite_store(args[2].toStdString(), mx::SecretString("pass"));
    auto client = co_await builder.build();
    if (!client) co_return 2;
    auto user = mx::UserId::parse(args[3].toStdString());
    auto device = mx::DeviceId::parse(args[4].toStdString());
    if (!user || !device) co_return 2;
    mx::Session session{*user, *device, mx::SecretString(args[5].toStdString()), std::nullopt};
    auto restored = co_await (*client)->restore_session(std::move(session));
    if (!restored) co_return 3;
    auto queue = (*client)->send_queue().for_room(args[6].toStdString());
    int count = args[7].toInt();
    for (int i = 0; i < count; ++i) {
        mx::json content = {{"msgtype", "m.text"}, {"body", "queued " + std::to_string(i)}};
        auto sent = co_await queue->send("m.room.message", std::move(content));
        if (!sent) co_return 4;
    }
    std::cout << "queued" << std::endl;
    // Keeps the client (and its queue) alive until the test kills the process.
    static std::shared_ptr<mx::Client> keep;
    keep = *client;
    co_return 0;
}

QCoro::Task<void> start(QStringList args) {
    int rc = co_await run(std::move(args));
    if (rc != 0) QCoreApplication::exit(rc);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 8) return 1;
    QStringList args = app.arguments();
    QTimer::singleShot(0, [args] { start(args); });
    return app.exec();
}
