// The automatic update schedule with an injected clock and time to midnight, against a loopback HTTPS
// update host; the settings store, temporary files and kept installers live in the test's folders.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QSettings>
#include <QtTest/QTest>

#include <atomic>
#include <memory>

#include "desktop/update/automatic_update_schedule.hpp"
#include "desktop/update/update_workers.hpp"
#include "tests/desktop/update/update_test_support.hpp"
#include "tests/support/log_capture.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;
namespace fs = std::filesystem;

namespace {

// Served as the installer's body and hashed for the default offer, so digest and download match
// unless a test passes another digest.
const std::string INSTALLER = "MZ an installer that the schedule downloads and keeps";
// The day the injected clock starts on. The expected dates below are written out as "2026-12-17"
// and "2026-12-18", so a change here must be carried into them.
const QDate TODAY(2026, 12, 17);

// Builds the manifest by joining text, with no JSON escaping: the digest must not contain quotes
// or backslashes. Version 1.0.3 has to stay above the program's own version, or the check would
// report "current" and no download would begin.
std::string offer(const ScriptedHttpPeer& host, const std::string& digest = sha256_hex(INSTALLER)) {
    return R"({"windows": {"version": "1.0.3", "url": ")" + local_url(host, "/files/quorvel-setup.exe") +
           R"(", "sha256": ")" + digest + R"("}})";
}

PeerAction installer_answer() { return PeerAction::answer(200, INSTALLER, "application/octet-stream"); }

class AutomaticSchedule : public ::testing::Test {
protected:
    // QSettings objects made without arguments find their store through the organization and
    // application names, so both names and the settings folder are set before any test reads or
    // writes a key.
    AutomaticSchedule() {
        QCoreApplication::setOrganizationName("Quorvel Platform");
        QCoreApplication::setApplicationName("Quorvel Platform");
        settings_.use(folders_.root() / "settings");
        clock_ = QDateTime(TODAY, QTime(9, 30));
        auto services = std::make_shared<UpdateServices>();
        // Runs on the check worker. It counts before it waits at the gate, so checks_ includes a
        // check that is still held. It reads endpoint_ only after the gate, without a lock.
        services->check = [this] {
            ++checks_;
            if (hold_checks_) check_gate_.pass();
            return check_for_updates(endpoint_);
        };
        // The gate comes before the transfer, so a held download has been started by the schedule
        // but has not yet sent a request to the host.
        services->download = [this](const std::string& url, const std::optional<std::string>& digest,
                                    const CancelQuery& cancel) {
            if (hold_downloads_) download_gate_.pass();
            return download_update(endpoint_, url, digest, cancel);
        };
        services->platform_key = "windows";
        services->now = [this] { return clock_; };
        // The schedule asks for this time whenever it arms the timer, so armed_ serves as the
        // count of armings. The default of one hour keeps the timer from firing during a test; a
        // test that wants it to fire sets 1 millisecond.
        services->milliseconds_until_midnight = [this] {
            ++armed_;
            return until_midnight_.load();
        };
        services_ = services;
        schedule_ = std::make_unique<AutomaticUpdateSchedule>(services_);
    }
    // An assertion that fails midway can leave a worker waiting in a gate. Both gates are opened
    // first so that it can go on, and the schedule is destroyed while the members its callbacks
    // use through the captured pointer still exist.
    ~AutomaticSchedule() override {
        check_gate_.open();
        download_gate_.open();
        schedule_.reset();
    }

    // Replaces the host together with the endpoint that points to it. Call it only when no worker
    // runs, because the check and download callbacks read endpoint_ from their own threads.
    void serve(std::vector<PeerAction> script, const std::string& platform = "windows") {
        host_ = std::make_unique<ScriptedHttpPeer>(std::move(script), localhost_certificate());
        endpoint_ = endpoint_for(*host_, platform);
    }
    // Installers come from a second host on the same name: any port of the allowed host will do.
    void serve_offer(PeerAction installer, const std::string& digest = sha256_hex(INSTALLER)) {
        // The file host must exist before the offer is built, since its port becomes part of the
        // offered address.
        files_ = std::make_unique<ScriptedHttpPeer>(std::vector<PeerAction>{std::move(installer)},
                                                    localhost_certificate());
        serve({PeerAction::json(200, offer(*files_, digest))});
    }
    static void set(const char* key, const QVariant& value) { QSettings().setValue(key, value); }
    static QVariant stored(const char* key) { return QSettings().value(key); }

    // Either worker pointer is null until the schedule has first needed that worker, hence the
    // checks before isRunning().
    bool running() const {
        return (schedule_->check_worker() && schedule_->check_worker()->isRunning()) ||
               (schedule_->download_worker() && schedule_->download_worker()->isRunning());
    }
    // Until the check and any download it led to have ended and reported.
    void settle() {
        // One wait is not enough: a worker's result reaches the schedule as a queued call, and
        // handling the result of a check may start a download. Each round waits for the threads,
        // delivers those calls and looks again. A timeout fails the test but returns from this
        // helper only, so the calling test goes on.
        do {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !running(); }, 60'000));
            QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        } while (running());
    }

    ScopedSettingsFolder settings_;
    UpdateFolders folders_;
    LogCapture log_;
    std::unique_ptr<ScriptedHttpPeer> host_;
    std::unique_ptr<ScriptedHttpPeer> files_;
    UpdateEndpoint endpoint_;
    QDateTime clock_;
    // The counters and the time to midnight are atomic because a worker may touch them while the
    // test's thread reads or changes them.
    std::atomic<int> checks_{0};
    std::atomic<int> armed_{0};
    std::atomic<std::int64_t> until_midnight_{3'600'000};
    // Plain flags that the workers read, so a test sets them before it calls start().
    bool hold_checks_ = false;
    bool hold_downloads_ = false;
    Gate check_gate_;
    Gate download_gate_;
    std::shared_ptr<const UpdateServices> services_;
    std::unique_ptr<AutomaticUpdateSchedule> schedule_;
};

}  // namespace

TEST_F(AutomaticSchedule, StartChecksOnlyWhenSwitchedOnAndTodaysCheckIsMissing) {
    struct Case {
        const char* name;
        QVariant automatic;
        QVariant last_check;
        bool checks;
    };
    const std::vector<Case> cases = {
        {"switched off", false, QVariant(), false},
        {"never switched", QVariant(), QVariant(), false},
        {"today already checked", true, "2026-12-17", false},
        {"never checked", true, QVariant(), true},
        {"checked yesterday", true, "2026-12-16", true},
        {"empty date", true, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One schedule serves all the cases. Without the clearing, a day stored by an earlier case
        // would count as today's check and suppress a later one.
        QSettings().clear();
        // An invalid QVariant stands for a key that is absent, which differs from a stored false
        // or a stored empty date.
        if (c.automatic.isValid()) set("updates/automatic_install", c.automatic);
        if (c.last_check.isValid()) set(LAST_AUTOMATIC_CHECK_KEY, c.last_check);
        serve({PeerAction::json(200, R"({"windows": {"version": "1.0.2"}})")});
        checks_ = 0;
        armed_ = 0;
        schedule_->start();
        settle();
        EXPECT_EQ(checks_, c.checks ? 1 : 0);
        EXPECT_EQ(host_->requests().size(), c.checks ? 1u : 0u);
        // The timer is armed in every case (and re-armed by the check itself).
        EXPECT_TRUE(schedule_->midnight_timer().isActive());
        EXPECT_EQ(schedule_->midnight_timer().interval(), 3'600'000);
        // start() arms once and a check arms once more: "never checked" gives 2, "switched off"
        // gives 1.
        EXPECT_EQ(armed_, c.checks ? 2 : 1);
        // Without a check the key must be just as the case left it, which includes staying absent
        // where last_check is invalid.
        EXPECT_EQ(stored(LAST_AUTOMATIC_CHECK_KEY), c.checks ? QVariant("2026-12-17") : c.last_check);
    }
}

// "Did not fail" is wider than "found an update": an empty version and an unsupported platform
// also store the day. Only the two error cases keep 2026-12-01, which leaves the check still due.
TEST_F(AutomaticSchedule, OnlyACheckThatDidNotFailStoresTheDayItStarted) {
    struct Case {
        const char* name;
        PeerAction answer;
        std::string platform;
        QVariant stored;
    };
    const std::vector<Case> cases = {
        {"current", PeerAction::json(200, R"({"windows": {"version": "1.0.2"}})"), "windows", "2026-12-17"},
        {"unavailable", PeerAction::json(200, R"({"windows": {"version": ""}})"), "windows", "2026-12-17"},
        {"unsupported", PeerAction::json(200, "{}"), "", "2026-12-17"},
        {"error", PeerAction::json(500, "{}"), "windows", "2026-12-01"},
        {"error of a bad manifest", PeerAction::json(200, "[]"), "windows", "2026-12-01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set("updates/automatic_install", true);
        set(LAST_AUTOMATIC_CHECK_KEY, "2026-12-01");
        serve({c.answer}, c.platform);
        schedule_->start();
        settle();
        EXPECT_EQ(stored(LAST_AUTOMATIC_CHECK_KEY), c.stored);
    }
    // Shows that the error cases kept their old date after a check that really ran, and not
    // because none was started.
    EXPECT_EQ(checks_, static_cast<int>(cases.size()));
}

TEST_F(AutomaticSchedule, ACheckBegunBeforeMidnightCountsForThatDay) {
    set("updates/automatic_install", true);
    serve({PeerAction::json(200, R"({"windows": {"version": "1.0.2"}})")});
    clock_ = QDateTime(TODAY, QTime(23, 59, 59));
    hold_checks_ = true;
    schedule_->start();
    // The clock may move only once the check is known to have begun; otherwise the schedule could
    // see the new day from the start and the test would prove nothing.
    ASSERT_TRUE(check_gate_.wait_entered(1));
    clock_ = QDateTime(TODAY.addDays(1), QTime(0, 0, 5));
    check_gate_.open();
    settle();
    // The check ends at 00:00:05 on the 18th, yet the 17th is stored. Storing the 18th would make
    // that day's own check look done already.
    EXPECT_EQ(stored(LAST_AUTOMATIC_CHECK_KEY), QVariant("2026-12-17"));
}

TEST_F(AutomaticSchedule, TheTimerOnlyReArmsWhileACheckOrADownloadRuns) {
    set("updates/automatic_install", true);
    serve_offer(installer_answer());
    hold_checks_ = true;
    hold_downloads_ = true;
    schedule_->start();
    ASSERT_TRUE(check_gate_.wait_entered(1));

    // Midnight comes now, and then again and again from the timer, while the check is held.
    until_midnight_ = 1;
    // Taken before the call by hand. That call accounts for one arming, so reaching three more
    // needs the timer itself to fire and arm again.
    const int armed = armed_;
    schedule_->on_midnight_update_check();
    ASSERT_TRUE(QTest::qWaitFor([&] { return armed_ >= armed + 3; }, 60'000));
    until_midnight_ = 3'600'000;
    // The new hour takes effect only at the next arming. Waiting for it ends the burst of 1 ms
    // firings before the test goes on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return schedule_->midnight_timer().interval() == 3'600'000; }, 60'000));
    EXPECT_EQ(checks_, 1);

    // The check offers an installer; its download is held in turn.
    check_gate_.open();
    // qWaitFor keeps the event loop running, which is needed here: the finished check has to be
    // handled on this thread before the schedule starts the download.
    ASSERT_TRUE(QTest::qWaitFor([&] { return download_gate_.entered() == 1; }, 60'000));
    until_midnight_ = 1;
    const int armed_during_download = armed_;
    schedule_->on_midnight_update_check();
    ASSERT_TRUE(QTest::qWaitFor([&] { return armed_ >= armed_during_download + 3; }, 60'000));
    until_midnight_ = 3'600'000;
    ASSERT_TRUE(QTest::qWaitFor([&] { return schedule_->midnight_timer().interval() == 3'600'000; }, 60'000));
    EXPECT_EQ(checks_, 1);
    EXPECT_TRUE(schedule_->midnight_timer().isActive());

    download_gate_.open();
    settle();
    EXPECT_EQ(download_gate_.entered(), 1);
    EXPECT_EQ(files_->requests().size(), 1u);
}

// The host offers 3.0, which a check would report as available, so the zero counts come from the
// switch and not from a lack of updates.
TEST_F(AutomaticSchedule, SwitchedOffTheTimerStillReArmsAndNothingElseHappens) {
    serve({PeerAction::json(200, R"({"windows": {"version": "3.0"}})")});
    until_midnight_ = 1;
    schedule_->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return armed_ >= 4; }, 60'000));
    // A single-shot timer stops after it fires, so the four armings come from the schedule setting
    // it anew each time.
    EXPECT_TRUE(schedule_->midnight_timer().isSingleShot());
    EXPECT_EQ(checks_, 0);
    EXPECT_EQ(schedule_->check_worker(), nullptr);
    EXPECT_EQ(host_->connections(), 0);
    EXPECT_FALSE(stored(LAST_AUTOMATIC_CHECK_KEY).isValid());
}

TEST_F(AutomaticSchedule, AnOfferedInstallerIsDownloadedAndKeptOnce) {
    set("updates/automatic_install", true);
    serve_offer(installer_answer());
    schedule_->start();
    settle();
    const fs::path kept = UpdateFolders::updates_folder() / "quorvel-setup.exe";
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"Обновление скачано и сохранено: " + kept.string()});
    EXPECT_EQ(read_text_file(kept), INSTALLER);
    EXPECT_TRUE(folders_.temporary_files().empty());
    EXPECT_EQ(files_->requests().size(), 1u);
    EXPECT_EQ(files_->last_request().target, "/files/quorvel-setup.exe");

    // The next day's check offers the same installer: it is found, not fetched again.
    log_.clear();
    clock_ = QDateTime(TODAY.addDays(1), QTime(0, 0, 1));
    // Only the manifest host is replaced. files_ stays, so its request count runs on from the
    // first day, and a count still at 1 proves that nothing was fetched again.
    serve({PeerAction::json(200, offer(*files_))});
    schedule_->on_midnight_update_check();
    settle();
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"Обновление уже скачано: " + kept.string()});
    EXPECT_EQ(files_->requests().size(), 1u);
    EXPECT_EQ(stored(LAST_AUTOMATIC_CHECK_KEY), QVariant("2026-12-18"));
}

TEST_F(AutomaticSchedule, FailedDownloadsAndKeepsArePrintedAndLeaveNoTemporaryFile) {
    struct Case {
        const char* name;
        PeerAction installer;
        std::string digest;
        bool block_updates_folder;
        std::string line_start;
    };
    // The first two cases fail in the download, the third after it: the bytes arrive and match,
    // but the folder to keep them in cannot be created.
    const std::vector<Case> cases = {
        {"wrong digest", installer_answer(), sha256_hex("another installer"), false,
         "Не удалось скачать обновление: Контрольная сумма обновления не совпадает."},
        {"missing installer", PeerAction::answer(404, "gone", "text/plain"), sha256_hex(INSTALLER), false,
         "Не удалось скачать обновление: "},
        {"updates folder cannot be made", installer_answer(), sha256_hex(INSTALLER), true,
         "Не удалось сохранить обновление: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // Each case stores today as checked, so without this the next start() would not check at
        // all.
        QSettings().clear();
        set("updates/automatic_install", true);
        fs::remove_all(UpdateFolders::updates_folder());
        // A plain file at the folder's path makes creating the folder fail.
        if (c.block_updates_folder) write_file_creating_folder(UpdateFolders::updates_folder(), "a file where the folder goes");
        serve_offer(c.installer, c.digest);
        schedule_->start();
        settle();
        const auto lines = log_.lines();
        ASSERT_EQ(lines.size(), 1u);
        // Only the start is compared, because the rest of some messages depends on the transfer or
        // the file system.
        EXPECT_TRUE(lines.front().starts_with(c.line_start)) << lines.front();
        // The check itself succeeded: the day is stored.
        EXPECT_EQ(stored(LAST_AUTOMATIC_CHECK_KEY), QVariant("2026-12-17"));
        // A download that could not be kept goes with its worker when the program ends.
        schedule_ = std::make_unique<AutomaticUpdateSchedule>(services_);
        EXPECT_TRUE(folders_.temporary_files().empty());
        fs::remove_all(UpdateFolders::updates_folder());
    }
}

TEST_F(AutomaticSchedule, QuitStopsTheTimerAndCancelsAStalledDownload) {
    set("updates/automatic_install", true);
    // The head and part of the body, then the host stalls far longer than a quit may take.
    serve_offer(PeerAction::answer_then_hold("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + INSTALLER));
    schedule_->start();
    // Waits until the request has reached the host, so that the quit meets a transfer under way
    // and not one that has yet to start.
    ASSERT_TRUE(QTest::qWaitFor([&] { return files_->requests().size() == 1; }, 60'000));
    // The lines below look at the worker and the temporary folder without waiting, so this call
    // must return only after the download has ended and removed its file.
    schedule_->finish_automatic_update_workers();
    EXPECT_FALSE(schedule_->midnight_timer().isActive());
    EXPECT_FALSE(schedule_->download_worker()->isRunning());
    EXPECT_TRUE(folders_.temporary_files().empty());
    // The worker's report of the cancelled download is still queued at this point; delivering it
    // is what prints the line expected next.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"Не удалось скачать обновление: Скачивание обновления отменено."});
    EXPECT_FALSE(fs::exists(UpdateFolders::updates_folder() / "quorvel-setup.exe"));
}
