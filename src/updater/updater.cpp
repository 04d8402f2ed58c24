/*
 * Drives update checks and installations for the application and publishes their progress as one
 * state. Each job runs on the blocking pool with its own copy of the manager factory and builds a
 * new manager; its outcome comes back to a coroutine, which changes the state through set_state so
 * that listeners are told. Timed checks rearm a single-shot timer when they finish, while manual
 * checks also report failure and "up to date". An installation starts only from the Available
 * state, and while it is Downloading the results of checks are dropped.
 */
#include "updater/updater.h"

#include <cstdlib>
#include <system_error>

#include <QCoreApplication>
#include <QCoroTimer>
#include <QProcess>

#include "core/log.h"
#include "core/result_task.h"
#include "core/utf8.h"
#include "core/view_task.h"

namespace kivo::updater {

namespace {

Updater* g_updater = nullptr;

enum class Outcome { Update, NoUpdate, Failed };
struct CheckResult {
    Outcome outcome = Outcome::NoUpdate;
    std::shared_ptr<const UpdateInfo> info;
    std::string error;
};

// Turns every expected failure into a value carrying its text. No release on the feed and no newer
// release both end as NoUpdate.
CheckResult check_updates_blocking(const Updater::MakeManager& make) {
    auto manager = make();
    if (!manager) return {Outcome::Failed, nullptr, manager.error().display()};
    auto found = manager->check();
    if (!found) return {Outcome::Failed, nullptr, found.error().display()};
    if (!*found) return {};
    return {Outcome::Update, std::make_shared<const UpdateInfo>(std::move(**found)), {}};
}

// Empty on success; the error text otherwise.
std::string download_and_apply(const Updater::MakeManager& make, std::shared_ptr<const UpdateInfo> info) {
    auto manager = make();
    if (!manager) return manager.error().display();
    // The package keeps the installation's lock until this function returns, so unpacking, the
    // swap and the restart hook all run under it.
    auto package = manager->download(*info);
    if (!package) return package.error().display();
    if (auto applied = manager->apply_and_restart(*info, *package); !applied) return applied.error().display();
    return {};
}

std::string job_failure(const std::exception& e) { return e.what(); }

}  // namespace

std::string feed_location(const char* env_value) {
    if (!env_value) return KIVO_UPDATE_FEED_URL;
    // A value that is not valid UTF-8 counts as unset.
    const std::string_view v(env_value);
    return utf8::to_valid(v) == v ? std::string(v) : std::string(KIVO_UPDATE_FEED_URL);
}

// Runs anew for each check and installation, so the environment and the executable's location are
// read again each time.
Result<UpdateManager> update_manager() {
    ManagerOptions o;
    o.feed = feed_location(std::getenv("KIVO_UPDATE_FEED"));
    auto key = parse_public_key(KIVO_UPDATE_PUBLIC_KEY);
    if (!key) return fail("ключ обновлений не задан");
    o.key = *key;
    std::error_code ec;
    // The kernel's link names the running file itself, however the program was started. If it
    // cannot be read, there is no installation to manage.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    auto root = ec ? std::nullopt : self_managed_root(exe);
    if (!root) return fail("программа установлена не в свою папку");
    o.install_root = *root;
    o.current_version = KIVO_VERSION;
    o.restart = [](const std::filesystem::path& exe_path) {
        // From the blocking pool: start the new program, then end this one on the UI thread.
        QStringList args = QCoreApplication::arguments();
        // The list begins with the program's own name, which startDetached takes separately; left
        // in, it would reach the new process as an extra argument.
        if (!args.isEmpty()) args.removeFirst();
        QProcess::startDetached(QString::fromStdString(exe_path.string()), args);
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    };
    return UpdateManager::create(std::move(o));
}

Updater::Updater(Runtime runtime, Options options, bool enabled)
    : runtime_(std::move(runtime)), options_(std::move(options)), enabled_(enabled) {
    // Each scheduled check starts the timer again at its end, so a slow check never overlaps the
    // next timed one.
    schedule_.setSingleShot(true);
    connect(&schedule_, &QTimer::timeout, this, &Updater::scheduled_check);
}

Updater::~Updater() {
    // Covers deletion by the parent application as well: instance() then gives null and state() a
    // default value, not a dangling pointer.
    if (g_updater == this) g_updater = nullptr;
}

Updater* Updater::init(Runtime runtime) { return init(std::move(runtime), Options{}); }

Updater* Updater::init(Runtime runtime, Options options) {
    // A trial run of the factory whose manager is dropped; only its success counts. It has to come
    // before the options are moved away below. When it fails, no check ever runs, so the state
    // never becomes Available and install() does nothing.
    const bool enabled = static_cast<bool>(options.make_manager());
    // The old object goes first, because its destructor clears the global pointer that the next
    // line sets.
    delete g_updater;
    g_updater = new Updater(std::move(runtime), std::move(options), enabled);
    g_updater->setParent(QCoreApplication::instance());
    if (enabled) g_updater->scheduled_check();
    return g_updater;
}

Updater* Updater::instance() { return g_updater; }

UpdateState Updater::state() { return g_updater ? g_updater->state_ : UpdateState{}; }

void Updater::set_state(UpdateState s) {
    state_ = std::move(s);
    emit changed();
}

// Nobody asked for this check, so a failure is only logged and the visible state stays as it was.
void Updater::scheduled_check() {
    view_task(this, [this]() -> ViewCoroutine {
        auto log = log::get("kivo::updater");
        auto make = options_.make_manager;
        auto job = [make] { return check_updates_blocking(make); };
        CheckResult r;
        try {
            r = co_await runtime_.spawn_blocking(std::move(job));
        } catch (const std::exception& e) {
            log->warn("проверка обновлений упала: {}", job_failure(e));
            // This exit has to rearm the timer too, or one exception would end the timed checks
            // for good.
            schedule_.start(options_.check_interval);
            co_return;
        }
        // A check that answers while an installation runs changes nothing: the release on its way
        // must not become installable a second time.
        if (r.outcome == Outcome::Update && state_.kind != UpdateState::Kind::Downloading) {
            log->info("доступно обновление version={}", r.info->release.version);
            set_state({UpdateState::Kind::Available, r.info->release.version, r.info, {}});
        } else if (r.outcome == Outcome::Failed) {
            log->info("обновления не проверены: {}", r.error);
        }
        // Counted from the end of this check.
        schedule_.start(options_.check_interval);
    });
}

// Unlike the timed check, this one shows its result whatever it is.
void Updater::check_now() {
    if (!enabled_ || state_.kind == UpdateState::Kind::Downloading) return;
    view_task(this, [this]() -> ViewCoroutine {
        auto make = options_.make_manager;
        auto job = [make] { return check_updates_blocking(make); };
        UpdateState next;
        try {
            auto r = co_await runtime_.spawn_blocking(std::move(job));
            if (r.outcome == Outcome::Update)
                next = {UpdateState::Kind::Available, r.info->release.version, r.info, {}};
            else if (r.outcome == Outcome::NoUpdate) next.kind = UpdateState::Kind::UpToDate;
            else next = {UpdateState::Kind::Failed, {}, nullptr, r.error};
        } catch (const std::exception& e) {
            next = {UpdateState::Kind::Failed, {}, nullptr, job_failure(e)};
        }
        if (state_.kind == UpdateState::Kind::Downloading) co_return;  // an install began meanwhile
        // Read before `next` is moved from.
        const bool up_to_date = next.kind == UpdateState::Kind::UpToDate;
        set_state(std::move(next));
        if (!up_to_date) co_return;
        co_await QCoro::sleepFor(options_.up_to_date_hold);
        // The state may have changed during the pause, for example to Available by a timed check,
        // and that must not be wiped.
        if (state_.kind == UpdateState::Kind::UpToDate) set_state({});
    });
}

void Updater::install() {
    if (state_.kind != UpdateState::Kind::Available) return;
    // Copied before set_state replaces the state, which drops its own reference to the release.
    auto info = state_.info;
    // Set before the job starts, so a second call returns at the top and check_now refuses to run.
    set_state({UpdateState::Kind::Downloading, {}, nullptr, {}});
    view_task(this, [this, info]() -> ViewCoroutine {
        auto make = options_.make_manager;
        auto job = [make, info] { return download_and_apply(make, info); };
        std::string error;
        try {
            error = co_await runtime_.spawn_blocking(std::move(job));
        } catch (const std::exception& e) {
            // Exceptions and ordinary errors both end as Failed. That state carries no release, so
            // another check has to find one before install() works again.
            error = job_failure(e);
        }
        // Success: the program is being restarted and stays in Downloading until then.
        if (!error.empty()) set_state({UpdateState::Kind::Failed, {}, nullptr, std::move(error)});
    });
}

}  // namespace kivo::updater
