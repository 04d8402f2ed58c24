#pragma once
// Stands in for the main view until it is built: shows that the session is live (who is signed in
// and how the sync goes) and offers the sign-out.
#include <memory>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "core/runtime.h"
#include "core/view_task.h"
#include "session/sync_state.h"

namespace kivo::prefs {
class PrefsStore;
}

namespace kivo::ui {

class MainPlaceholder : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(MainViewController)
    QML_UNCREATABLE("created by the root view")
    Q_PROPERTY(QString userId READ user_id CONSTANT)
    Q_PROPERTY(int syncStatus READ sync_status NOTIFY changed)
    Q_PROPERTY(QString syncText READ sync_text NOTIFY changed)
    Q_PROPERTY(bool signingOut READ signing_out NOTIFY changed)

public:
    MainPlaceholder(Runtime runtime, std::shared_ptr<session::ActiveSession> session, bool fresh_login,
                    prefs::PrefsStore* prefs, session::SyncWatchOptions sync_options = {}, QObject* parent = nullptr);

    Q_INVOKABLE void sign_out();

    QString user_id() const;
    int sync_status() const { return static_cast<int>(status_); }
    QString sync_text() const;
    bool signing_out() const { return signing_out_; }
    bool fresh_login() const { return fresh_login_; }
    const std::shared_ptr<session::ActiveSession>& session() const { return session_; }
    // Shown by the sign-in view after the sign-out, when it did not end cleanly.
    QString sign_out_notice() const { return sign_out_notice_; }

signals:
    void changed();
    // SignedOut: the sign-out task has finished, whatever its outcome.
    void signedOut();

private:
    void sign_out_with(QString notice_prefix);

    Runtime runtime_;
    std::shared_ptr<session::ActiveSession> session_;
    bool fresh_login_;
    session::SyncStatus status_ = session::SyncStatus::Idle;
    bool signing_out_ = false;
    QString sign_out_notice_;
};

}  // namespace kivo::ui
