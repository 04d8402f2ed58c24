#pragma once
// The program's update state and actions, one per process. Checks, downloads and installation run
// on the run time's blocking pool; the state lives on the UI thread and `changed` tells the views.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QTimer>

#include "core/runtime.h"
#include "updater/manager.h"

namespace kivo::updater {

struct UpdateState {
    enum class Kind { Idle, Available, Downloading, UpToDate, Failed };
    Kind kind = Kind::Idle;
    std::string version;                     // Available
    std::shared_ptr<const UpdateInfo> info;  // Available
    std::string error;                       // Failed
};

// The feed location: KIVO_UPDATE_FEED exactly as set (even empty), else (unset or not UTF-8) the
// built-in one.
std::string feed_location(const char* env_value);

// The manager for this process: the built-in public key, the feed, the installation the running
// executable belongs to and the program's version. Fails (the updater is then off) when the key is
// not set in this build or the program does not run from a self-managed installation.
Result<UpdateManager> update_manager();

class Updater : public QObject {
    Q_OBJECT
public:
    using MakeManager = std::function<Result<UpdateManager>()>;
    struct Options {
        MakeManager make_manager = update_manager;
        std::chrono::milliseconds check_interval = std::chrono::hours(6);
        std::chrono::milliseconds up_to_date_hold = std::chrono::seconds(4);
    };

    // Start-up: builds the global updater and, when it is enabled, starts the scheduled checks.
    // The global belongs to the application object and goes with it.
    static Updater* init(Runtime runtime);
    static Updater* init(Runtime runtime, Options options);
    static Updater* instance();
    // The global's state; Idle when there is none.
    static UpdateState state();

    ~Updater() override;

    const UpdateState& current() const { return state_; }
    bool enabled() const { return enabled_; }

    void check_now();
    void install();

signals:
    void changed();

private:
    Updater(Runtime runtime, Options options, bool enabled);
    void set_state(UpdateState s);
    void scheduled_check();

    Runtime runtime_;
    Options options_;
    bool enabled_;
    UpdateState state_;
    QTimer schedule_;
};

}  // namespace kivo::updater
