// What the user sees while a page waits for the server (the window greyed out under the wait cursor,
// usable again however the exchange ended), and Qt's own texts in Russian.
#include <QtGui/QCursor>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>
#include <atomic>
#include <mutex>

#include "desktop/api/backend_client.hpp"
#include "desktop/ui/companies_page.hpp"
#include "desktop/ui/wait_indicator.hpp"
#include "tests/desktop/ui/widget_support.hpp"
#include "tests/support/scripted_http_peer.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// The page as it looked while the server held its request. The server's thread reads it: the GUI
// thread is blocked in the exchange then, so nothing on it changes under the read.
struct SeenWhileWaiting {
    std::mutex mutex;
    int requests = 0;
    bool refresh_enabled = true;
    bool table_enabled = true;
    bool wait_cursor = false;
};

}  // namespace

TEST(WaitIndicator, APageWaitingForTheServerIsGreyedUnderTheWaitCursorAndUsableAfterwardsHoweverItEnds) {
    MessageBoxRecording boxes;
    struct Case {
        const char* name;
        PeerAction answer;
        bool loads;
    };
    const std::vector<Case> cases = {
        {"a list", PeerAction::json(200, R"({"items": [], "total": 0})"), true},
        {"a refusal", PeerAction::json(500, R"({"detail": "Database is locked."})"), false},
        {"a dropped connection", PeerAction::close_connection(), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SeenWhileWaiting seen;
        std::atomic<CompaniesPage*> watched{nullptr};
        ScriptedHttpPeer peer([&](const RecordedHttpRequest&) {
            if (CompaniesPage* page = watched.load()) {
                const std::lock_guard lock(seen.mutex);
                ++seen.requests;
                seen.refresh_enabled = page->refresh_button()->isEnabled();
                seen.table_enabled = page->table()->isEnabled();
                const QCursor* cursor = QGuiApplication::overrideCursor();
                seen.wait_cursor = cursor && cursor->shape() == Qt::WaitCursor;
            }
            return k.answer;
        });
        const BackendClient client(peer.base_url(), 5.0, "token-1");
        CompaniesPage page(client);
        page.resize(1100, 700);
        page.show();
        page.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
        watched = &page;

        QTest::mouseClick(page.refresh_button(), Qt::LeftButton);

        const std::lock_guard lock(seen.mutex);
        ASSERT_GE(seen.requests, 1);
        EXPECT_FALSE(seen.refresh_enabled);
        EXPECT_FALSE(seen.table_enabled);
        EXPECT_TRUE(seen.wait_cursor);
        EXPECT_TRUE(page.isEnabled());
        EXPECT_TRUE(page.refresh_button()->isEnabled());
        EXPECT_TRUE(page.create_button()->isEnabled());
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(page.total_label()->text() == QStringLiteral("Backend error"), !k.loads);
        watched = nullptr;
    }
}

// A window that its own rules keep disabled stays so after the wait; the indicator only undoes what
// it did itself.
TEST(WaitIndicator, AWindowDisabledBeforeTheWaitStaysDisabled) {
    MessageBoxRecording boxes;
    ScriptedHttpPeer peer({PeerAction::json(200, R"({"items": [], "total": 0})")});
    const BackendClient client(peer.base_url(), 5.0, "token-1");
    CompaniesPage page(client);
    page.show();
    page.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
    ASSERT_EQ(waiting_target(), &page);
    page.setEnabled(false);
    page.refresh();
    EXPECT_FALSE(page.isEnabled());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST(QtTranslations, StandardButtonsSpeakRussianAndAMissingCatalogueChangesNothing) {
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(application, nullptr);
    // The suite's entry loads them as the program does.
    QDialogButtonBox box(QDialogButtonBox::Cancel | QDialogButtonBox::Save);
    EXPECT_EQ(box.button(QDialogButtonBox::Save)->text().remove(QLatin1Char('&')), QStringLiteral("Сохранить"));
    EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text().remove(QLatin1Char('&')), QStringLiteral("Отмена"));

    TempDir empty;
    EXPECT_FALSE(load_qt_translations(*application, QString::fromStdString(empty.path().string())));
    QDialogButtonBox after(QDialogButtonBox::Cancel);
    EXPECT_EQ(after.button(QDialogButtonBox::Cancel)->text().remove(QLatin1Char('&')), QStringLiteral("Отмена"));
}
