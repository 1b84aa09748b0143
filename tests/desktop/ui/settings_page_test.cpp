// The settings page with an injected check and a real download from a loopback HTTPS update host;
// its questions are answered through the recorded message boxes.
#include <QtCore/QPointer>
#include <QtCore/QSettings>
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <atomic>
#include <mutex>

#include "desktop/ui/settings_page.hpp"
#include "desktop/update/update_workers.hpp"
#include "tests/desktop/ui/widget_support.hpp"
#include "tests/desktop/update/update_test_support.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;
namespace fs = std::filesystem;

namespace {

// Body served by the loopback host. Its SHA-256 is the digest that `offer_of` puts in an offer by
// default, so a complete download of it passes verification.
const std::string INSTALLER = "MZ the installer offered to the settings page";

// Builds a result that carries no offer: version, address and digest stay as `UpdateCheckResult`
// leaves them. The message is optional because the page must cope with both a missing and an empty
// one.
UpdateCheckResult with_message(const char* status, std::optional<std::string> message) {
    UpdateCheckResult result;
    result.status = status;
    result.message = std::move(message);
    return result;
}

// Fixture whose service callbacks capture `this` and run on the page's worker threads. Whatever
// those callbacks read is therefore locked, atomic, or replaced by a test only before the work
// that uses it begins.
class SettingsPageTest : public ::testing::Test {
protected:
    SettingsPageTest() {
        settings_.use(folders_.root() / "settings");
        // The peer comes first because `offer_of` builds its address from `*files_`. The script
        // holds a single answer, and tests that download several times count on it serving every
        // request.
        files_ = std::make_unique<ScriptedHttpPeer>(std::vector<PeerAction>{installer_answer()}, localhost_certificate());
        // The default offer, for tests that never call `offer`.
        result_ = offer_of("1.0.3", "/files/quorvel-setup.exe");
    }
    ~SettingsPageTest() override {
        // Both gates open before the members are destroyed, so no callback is left waiting on a
        // gate that is going away.
        check_gate_.open();
        download_gate_.open();
    }

    static PeerAction installer_answer() { return PeerAction::answer(200, INSTALLER, "application/octet-stream"); }

    // Makes a complete offer for the peer that `files_` holds at this moment. A test that replaces
    // the peer has to call this again, or the offer keeps the address of the old one. Passing
    // another digest makes an offer that the served body cannot satisfy.
    UpdateCheckResult offer_of(const std::string& version, const std::string& path,
                               const std::string& digest = sha256_hex(INSTALLER)) const {
        UpdateCheckResult result;
        result.status = "available";
        result.version = version;
        result.url = local_url(*files_, path);
        result.sha256 = digest;
        return result;
    }

    // Bundles the page's outside dependencies: a scripted check, a real download, the platform key
    // and the clock. With the default empty platform key a finished download is only saved and no
    // question is asked.
    std::shared_ptr<const UpdateServices> services(const std::string& platform = "") {
        auto services = std::make_shared<UpdateServices>();
        services->check = [this] {
            // Counted before the gate, so a check that is still held is already included in
            // `checks_`.
            ++checks_;
            // The gate is passed before the lock is taken. A held check therefore does not block
            // `offer`, and it returns whatever result is set when it is let through.
            if (hold_checks_) check_gate_.pass();
            std::lock_guard lock(mutex_);
            return result_;
        };
        services->download = [this](const std::string& url, const std::optional<std::string>& digest,
                                    const CancelQuery& cancel) {
            if (hold_downloads_) download_gate_.pass();
            // `files_` is looked up when the download runs, not when the services are built, so a
            // peer replaced earlier in the test is the one contacted.
            return download_update(endpoint_for(*files_), url, digest, cancel);
        };
        services->platform_key = platform;
        services->now = [] { return QDateTime::currentDateTime(); };
        // One hour whatever the real time, so a run close to midnight sees the same value as any
        // other.
        services->milliseconds_until_midnight = [] { return std::int64_t{3'600'000}; };
        return services;
    }
    // Sets what the next check returns. A page that has already checked keeps its old offer until
    // it checks again. The lock pairs with the one in the check callback, which runs on another
    // thread.
    void offer(UpdateCheckResult result) {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
    }

    // Shows the page (again), which checks, and waits until the result is on the page.
    static void show_and_check(SettingsPage& page) {
        // Hiding comes first because `show()` on a visible widget sends no new show event, and
        // that event is what starts a check. Only the check is awaited, since a test may be
        // holding a download on purpose.
        page.hide();
        page.show();
        settle(page, false);
    }
    // Until the page's check (and download) have ended and their reports reached the page.
    static void settle(SettingsPage& page, bool download_too = true) {
        // Both worker pointers are null until the first check or download, which counts as not
        // running. `qWaitFor` keeps processing events while it polls, so the page stays responsive
        // during the wait.
        const auto running = [&] {
            return (page.check_worker() && page.check_worker()->isRunning()) ||
                   (download_too && page.download_worker() && page.download_worker()->isRunning());
        };
        ASSERT_TRUE(QTest::qWaitFor([&] { return !running(); }, 60'000));
        // A thread can have stopped while its last signals are still queued for the page. Queued
        // signals travel as MetaCall events, so sending these now makes the status and buttons
        // final before the test reads them.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    }
    // `isVisibleTo` asks whether a button would show if the page did, so this also works before
    // the page is first shown, when plain `isVisible` would be false for everything.
    static void expect_buttons(const SettingsPage& page, bool visible, bool enabled) {
        for (const QPushButton* button : {page.update_now_button(), page.update_later_button()}) {
            EXPECT_EQ(button->isVisibleTo(&page), visible) << button->text().toStdString();
            EXPECT_EQ(button->isEnabled(), enabled) << button->text().toStdString();
        }
    }
    static QString status(const SettingsPage& page) { return page.status_label()->text(); }

    ScopedSettingsFolder settings_;
    UpdateFolders folders_;
    MessageBoxRecording boxes_;
    std::unique_ptr<ScriptedHttpPeer> files_;
    // Guards `result_`, which the test thread writes and a check thread reads.
    std::mutex mutex_;
    UpdateCheckResult result_;
    std::atomic<int> checks_{0};
    std::atomic<bool> hold_checks_{false};
    std::atomic<bool> hold_downloads_{false};
    // The gates also count entries, which lets a test wait until a worker is inside a callback, or
    // prove how many calls were made.
    Gate check_gate_;
    Gate download_gate_;
};

}  // namespace

TEST_F(SettingsPageTest, EveryCheckResultHasItsStatusLineAndTheButtonsFollowTheOffer) {
    SettingsPage page(services());
    EXPECT_EQ(texts_of(&page, "pageTitle"), std::vector<QString>{"Settings"});
    EXPECT_EQ(texts_of(&page, "sectionTitle"), std::vector<QString>{"Application Updates"});
    EXPECT_EQ(page.version_label()->text(), QStringLiteral("Текущая версия приложения: 1.0.2"));
    EXPECT_EQ(status(page), QStringLiteral("Проверка обновлений пока не подключена."));
    expect_buttons(page, false, false);
    // Building the page checks nothing; only showing it does.
    EXPECT_EQ(checks_, 0);

    // A check in flight; showing the page again meanwhile starts no second one.
    hold_checks_ = true;
    page.show();
    // Once the check is inside the gate it cannot finish, so the "checking" state below can be
    // read without a race.
    ASSERT_TRUE(check_gate_.wait_entered(1));
    EXPECT_EQ(status(page), QStringLiteral("Проверяем наличие обновлений…"));
    expect_buttons(page, false, false);
    page.hide();
    page.show();
    check_gate_.open();
    settle(page);
    EXPECT_EQ(checks_, 1);
    hold_checks_ = false;

    // With the address removed the result still counts as an offer: status "available" alone
    // decides the text and the buttons. The missing address matters only once the download is
    // requested.
    UpdateCheckResult without_address = offer_of("1.0.4", "/x.exe");
    without_address.url.reset();
    struct Case {
        const char* name;
        UpdateCheckResult result;
        QString status;
        bool buttons;
    };
    // The last two rows share one fallback text: a null and an empty message are treated alike,
    // even when the status is "current".
    const std::vector<Case> cases = {
        {"offer", offer_of("1.0.3", "/files/quorvel-setup.exe"), "Доступна новая версия: 1.0.3", true},
        {"current", with_message("current", "Установлена актуальная версия приложения."),
         "Установлена актуальная версия приложения.", false},
        {"offer without an address", without_address, "Доступна новая версия: 1.0.4", true},
        {"unavailable", with_message("unavailable", "Информация об обновлениях пока недоступна."),
         "Информация об обновлениях пока недоступна.", false},
        {"unsupported", with_message("unsupported", "Обновления для этой платформы пока недоступны."),
         "Обновления для этой платформы пока недоступны.", false},
        {"error", with_message("error", "Не удалось проверить обновления."), "Не удалось проверить обновления.", false},
        {"no message", with_message("error", std::nullopt), "Не удалось проверить обновления.", false},
        {"empty message", with_message("current", ""), "Не удалось проверить обновления.", false},
    };
    // One page goes through all rows, so each row also covers the change from the previous one,
    // such as the buttons vanishing after an offer and coming back for the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offer(c.result);
        show_and_check(page);
        EXPECT_EQ(status(page), c.status);
        expect_buttons(page, c.buttons, c.buttons);
    }
    // A result without an offer forgets the last one: the button has nothing to download.
    page.update_now_button()->click();
    EXPECT_EQ(page.download_worker(), nullptr);
    // Neither the checks nor the offers among them touch the download host.
    EXPECT_EQ(files_->connections(), 0);
}

// The platform key, not the system the test runs on, selects the question. An installer is kept in
// every case; the answer only decides whether starting it is attempted.
TEST_F(SettingsPageTest, AKeptInstallerIsOfferedForStartingOnlyWhereThePlatformHasOne) {
    struct Case {
        std::string platform;
        std::string path;
        std::optional<bool> answer;  // nothing: no question
        QString question;
        QString status;
    };
    const QString saved = QStringLiteral("Обновление скачано, проверено и сохранено.");
    const QString windows_question =
        QStringLiteral("Обновление готово. Запустить установщик сейчас? Перед установкой завершите работу в приложении.");
    const QString mac_question =
        QStringLiteral("Обновление скачано. Открыть DMG для установки? Перед заменой приложения завершите работу.");
    const std::vector<Case> cases = {
        {"", "/files/quorvel-setup.exe", std::nullopt, "", saved},
        {"windows", "/files/quorvel-setup.exe", false, windows_question, saved},
        // This build runs on Linux: Yes reaches the start, which refuses with its platform text.
        {"windows", "/files/quorvel-setup.exe", true, windows_question,
         "Не удалось запустить установщик: Запуск EXE поддерживается только на Windows."},
        {"macos_arm64", "/files/Quorvel.dmg", false, mac_question, saved},
        {"macos_arm64", "/files/Quorvel.dmg", true, mac_question,
         "Не удалось открыть DMG: Открытие DMG поддерживается только на macOS."},
    };
    // Each case has its own page but shares the peer, so the five downloads add up in the request
    // count at the end. Three cases save `quorvel-setup.exe`, so the later ones also meet a kept
    // file of that name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform + (c.answer ? (*c.answer ? " yes" : " no") : ""));
        boxes_->shown.clear();
        if (c.answer) boxes_->answers = {*c.answer};
        offer(offer_of("1.0.3", c.path));
        SettingsPage page(services(c.platform));
        show_and_check(page);
        page.update_now_button()->click();
        // No events are processed between the click and this line, so the worker's reports cannot
        // have arrived yet: the text is set by the click itself.
        EXPECT_EQ(status(page), QStringLiteral("Скачиваем обновление…"));
        // During a download the buttons stay in place but are disabled; after a successful one
        // they are hidden as well.
        expect_buttons(page, true, false);
        settle(page);

        EXPECT_EQ(status(page), c.status);
        expect_buttons(page, false, false);
        // The kept name is the last part of the address path: `/files/Quorvel.dmg` becomes
        // `Quorvel.dmg` in the updates folder.
        const fs::path kept = UpdateFolders::updates_folder() / fs::path(c.path).filename();
        ASSERT_TRUE(page.kept_installer());
        EXPECT_EQ(*page.kept_installer(), kept);
        // Whatever the answer, the installer stays kept and the temporary folder is empty.
        EXPECT_EQ(read_text_file(kept), INSTALLER);
        EXPECT_TRUE(folders_.temporary_files().empty());
        if (!c.answer) {
            EXPECT_TRUE(boxes_->shown.empty());
            continue;
        }
        // Exactly one box, even when Yes was answered and the start was refused: that refusal goes
        // to the status line, not to a second box.
        ASSERT_EQ(boxes_->shown.size(), 1u);
        EXPECT_EQ(boxes_->shown[0].kind, "question");
        EXPECT_EQ(boxes_->shown[0].parent, &page);
        EXPECT_EQ(boxes_->shown[0].title, QStringLiteral("Обновление Quorvel Platform"));
        EXPECT_EQ(boxes_->shown[0].text, c.question);
    }
    EXPECT_EQ(files_->requests().size(), cases.size());
}

TEST_F(SettingsPageTest, ShowingThePageDuringADownloadChecksAgainAndTheDownloadKeepsItsOwnAddress) {
    SettingsPage page(services());
    offer(offer_of("1.0.3", "/files/first.exe"));
    show_and_check(page);
    hold_downloads_ = true;
    page.update_now_button()->click();
    // The download must have begun with the first offer before the second is published, otherwise
    // the test would not show which one it uses.
    ASSERT_TRUE(download_gate_.wait_entered(1));

    // The new digest belongs to other content. If the running download picked up this offer,
    // verification would fail or `second.exe` would be fetched.
    offer(offer_of("1.0.4", "/files/second.exe", sha256_hex("another installer")));
    show_and_check(page);
    EXPECT_EQ(checks_, 2);
    EXPECT_EQ(status(page), QStringLiteral("Доступна новая версия: 1.0.4"));
    expect_buttons(page, true, true);
    // The running download stays the only one.
    QPointer<UpdateDownloadWorker> first = page.download_worker();
    // The click is ignored while a download runs: same worker, and a status line that still
    // announces 1.0.4 rather than a download.
    page.update_now_button()->click();
    EXPECT_EQ(page.download_worker(), first.data());
    EXPECT_EQ(status(page), QStringLiteral("Доступна новая версия: 1.0.4"));

    download_gate_.open();
    settle(page);
    EXPECT_EQ(status(page), QStringLiteral("Обновление скачано, проверено и сохранено."));
    EXPECT_EQ(read_text_file(UpdateFolders::updates_folder() / "first.exe"), INSTALLER);
    EXPECT_FALSE(fs::exists(UpdateFolders::updates_folder() / "second.exe"));
    // One entry in total, so the second click did not queue a download for later either.
    EXPECT_EQ(download_gate_.entered(), 1);
}

TEST_F(SettingsPageTest, LaterHidesTheOfferUntilThePageIsShownAgain) {
    SettingsPage page(services());
    show_and_check(page);
    page.update_later_button()->click();
    EXPECT_EQ(status(page), QStringLiteral("Обновление отложено до следующей проверки."));
    expect_buttons(page, false, false);
    EXPECT_EQ(page.download_worker(), nullptr);

    // The same 1.0.3 offer returns, so postponing is not remembered per version.
    show_and_check(page);
    EXPECT_EQ(status(page), QStringLiteral("Доступна новая версия: 1.0.3"));
    expect_buttons(page, true, true);
}

TEST_F(SettingsPageTest, AnOfferWithoutItsDownloadDataSaysSoAndDownloadsNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> url;
        std::optional<std::string> digest;
    };
    // A working address, so the two digest cases lack nothing but the digest.
    const std::string url = local_url(*files_, "/files/quorvel-setup.exe");
    const std::vector<Case> cases = {
        {"no address", std::nullopt, sha256_hex(INSTALLER)},
        {"empty address", "", sha256_hex(INSTALLER)},
        {"no digest", url, std::nullopt},
        {"empty digest", url, ""},
    };
    SettingsPage page(services());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateCheckResult result = offer_of("1.0.3", "/files/quorvel-setup.exe");
        result.url = c.url;
        result.sha256 = c.digest;
        offer(result);
        show_and_check(page);
        expect_buttons(page, true, true);
        page.update_now_button()->click();
        EXPECT_EQ(status(page), QStringLiteral("Для обновления отсутствуют данные загрузки."));
        expect_buttons(page, true, true);
        // The refusal comes before a worker is created, and the buttons stay usable because a
        // later check may bring complete data.
        EXPECT_EQ(page.download_worker(), nullptr);
    }
    EXPECT_EQ(files_->connections(), 0);
}

TEST_F(SettingsPageTest, AFailedDownloadLetsTheUserTryAgainWithAFreshThread) {
    // The first request fails and the second succeeds. The offer is made again afterwards because
    // the one from the constructor carries the previous peer's address.
    files_ = std::make_unique<ScriptedHttpPeer>(
        std::vector<PeerAction>{PeerAction::answer(404, "gone", "text/plain"), installer_answer()},
        localhost_certificate());
    offer(offer_of("1.0.3", "/files/quorvel-setup.exe"));
    SettingsPage page(services());
    show_and_check(page);
    page.update_now_button()->click();
    settle(page);
    EXPECT_TRUE(status(page).startsWith(QStringLiteral("Не удалось скачать обновление: "))) << status(page).toStdString();
    EXPECT_TRUE(status(page).contains("404")) << status(page).toStdString();
    expect_buttons(page, true, true);
    EXPECT_TRUE(folders_.temporary_files().empty());

    QPointer<UpdateDownloadWorker> failed = page.download_worker();
    page.update_now_button()->click();
    // The guarded pointer is null straight after the click, with no event processing in between,
    // so the finished worker is deleted during the click and not through a deferred deletion.
    EXPECT_TRUE(failed.isNull());
    settle(page);
    EXPECT_EQ(status(page), QStringLiteral("Обновление скачано, проверено и сохранено."));
    EXPECT_EQ(files_->requests().size(), 2u);
}

TEST_F(SettingsPageTest, AnInstallerThatCannotBeKeptSaysWhyAndIsNotOfferedForStarting) {
    // An ordinary file occupies the folder's path, so the download succeeds and only the last
    // step, storing the installer, can fail.
    write_file_creating_folder(UpdateFolders::updates_folder(), "a file where the folder goes");
    SettingsPage page(services("windows"));
    show_and_check(page);
    page.update_now_button()->click();
    settle(page);
    EXPECT_TRUE(status(page).startsWith(QStringLiteral("Не удалось сохранить обновление: "))) << status(page).toStdString();
    // Unlike after a failed download, the buttons stay disabled here.
    expect_buttons(page, true, false);
    EXPECT_FALSE(page.kept_installer());
    EXPECT_TRUE(boxes_->shown.empty());
}

TEST_F(SettingsPageTest, TheSwitchWritesItsKeyAtOnceAndStartsNothing) {
    // Stored before the page is built, because the box takes its initial state from the settings
    // at construction.
    QSettings().setValue(AUTOMATIC_INSTALL_KEY, true);
    {
        SettingsPage page(services());
        EXPECT_EQ(page.automatic_install_box()->text(), QStringLiteral("Автоматически скачивать обновления"));
        EXPECT_TRUE(page.automatic_install_box()->isChecked());
        page.automatic_install_box()->click();
        // Read through a fresh `QSettings` right after the click, so the value is written without
        // waiting for the page to close.
        EXPECT_EQ(QSettings().value(AUTOMATIC_INSTALL_KEY), QVariant(false));
        page.automatic_install_box()->click();
        EXPECT_EQ(QSettings().value(AUTOMATIC_INSTALL_KEY), QVariant(true));
        EXPECT_EQ(page.check_worker(), nullptr);
    }
    // With the key absent the box starts unchecked: automatic download is off unless it was
    // switched on.
    QSettings().remove(AUTOMATIC_INSTALL_KEY);
    SettingsPage page(services());
    EXPECT_FALSE(page.automatic_install_box()->isChecked());
    EXPECT_EQ(checks_, 0);
}

TEST_F(SettingsPageTest, FinishingOrClosingCancelsAStalledDownloadAndLeavesNoTemporaryFile) {
    // The head and part of the body, then the host stalls far longer than a quit may take.
    files_ = std::make_unique<ScriptedHttpPeer>(
        std::vector<PeerAction>{PeerAction::answer_then_hold("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + INSTALLER)},
        localhost_certificate());
    offer(offer_of("1.0.3", "/files/quorvel-setup.exe"));
    // Both rounds use the same peer, so its request count is 1 in the finish round and 2 in the
    // close round.
    for (const bool by_close : {false, true}) {
        SCOPED_TRACE(by_close ? "close" : "finish");
        SettingsPage page(services());
        show_and_check(page);
        page.update_now_button()->click();
        // Cancelling waits until the host has the request, so the download is stalled in the
        // network and not merely about to start.
        ASSERT_TRUE(QTest::qWaitFor([&] { return files_->requests().size() == (by_close ? 2u : 1u); }, 60'000));
        if (by_close) {
            page.close();
        } else {
            page.finish_update_check();
        }
        // Checked with no waiting, so both ways out must return only after the worker thread has
        // ended and removed its partial file.
        EXPECT_FALSE(page.download_worker()->isRunning());
        EXPECT_TRUE(folders_.temporary_files().empty());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        // Cancelling is reported like any other failed download, with the same prefix before the
        // reason.
        EXPECT_EQ(status(page), QStringLiteral("Не удалось скачать обновление: Скачивание обновления отменено."));
        EXPECT_FALSE(fs::exists(UpdateFolders::updates_folder() / "quorvel-setup.exe"));
    }
}

TEST_F(SettingsPageTest, PictureOfThePageWithAnOffer) {
    SettingsPage page(services());
    page.resize(900, 600);
    show_and_check(page);
    // Asserted, so no picture is taken of a page in some other state.
    ASSERT_EQ(status(page), QStringLiteral("Доступна новая версия: 1.0.3"));
    grab_and_check(&page, "settings_page_offer");
}

