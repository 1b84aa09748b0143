// The self-update steps against a loopback HTTPS update host named "localhost", trusted through the
// endpoint's extra certificates; temporary files and kept installers live in the test's own folders.
#include <gtest/gtest.h>

#include <atomic>

#include "desktop/update/self_update.hpp"
#include "tests/desktop/update/update_test_support.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;
namespace fs = std::filesystem;

namespace {

// Its length matters to some cases: it must exceed the 16-byte cap used for an undeclared body and
// stay below the 1000 bytes announced for the stalled transfer.
const std::string INSTALLER = "MZ pretend installer bytes, long enough to be a few pieces of text";

std::string upper(std::string text) {
    // toupper is undefined for negative values, which a plain char can hold, so each character
    // passes through unsigned char first.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A test's own temporary, home and data folders, and an endpoint on a loopback host.
class SelfUpdate : public ::testing::Test {
protected:
    fs::path temp_folder() const { return folders_.temp_folder(); }
    std::vector<fs::path> temporary_files() const { return folders_.temporary_files(); }

    UpdateFolders folders_;
};

// The two platform entries differ on purpose: "windows" has an address and a digest, while
// "macos_arm64" has a version alone. The digest "abc" is not a valid SHA-256, which shows that a
// check hands it on unexamined and leaves judging it to the download.
std::string manifest_with_version(const std::string& version) {
    return R"({"windows": {"version": ")" + version +
           R"(", "url": "https://localhost/app.exe", "sha256": "abc"}, "macos_arm64": {"version": "9.9"}})";
}

}  // namespace

TEST_F(SelfUpdate, CheckComparesTheOfferedVersionWithTheProgramsOwn) {
    struct Case {
        std::string body;
        int status;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {manifest_with_version("1.0.2"), 200, "current"},
        {manifest_with_version("1.0.10"), 200, "available"},
        {manifest_with_version("1.0.2.1"), 200, "available"},
        {manifest_with_version("2"), 200, "available"},
        {manifest_with_version("1.0"), 200, "current"},
        {manifest_with_version("1.0.a"), 200, "error"},
        {manifest_with_version(""), 200, "unavailable"},
        {R"({"macos_arm64": {"version": "3.0"}})", 200, "unavailable"},
        {R"({"windows": {"url": "https://localhost/app.exe"}})", 200, "unavailable"},
        {R"([{"windows": {"version": "3.0"}}])", 200, "error"},
        {R"({"windows": "3.0"})", 200, "error"},
        {R"({"windows": {"version": 3}})", 200, "error"},
        {"not json", 200, "error"},
        {manifest_with_version("3.0"), 404, "error"},
        {manifest_with_version("3.0"), 500, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body + " / " + std::to_string(c.status));
        ScriptedHttpPeer host({PeerAction::json(c.status, c.body)}, localhost_certificate());
        // Bad bodies and HTTP failures come back as the status "error" and not as exceptions, so
        // this call needs no guard.
        const UpdateCheckResult result = check_for_updates(endpoint_for(host));
        EXPECT_EQ(result.status, c.expected);
        ASSERT_EQ(host.requests().size(), 1u);
        EXPECT_EQ(host.last_request().method, "GET");
        EXPECT_EQ(host.last_request().target, "/version.json");
    }

    ScriptedHttpPeer host({PeerAction::json(200, manifest_with_version("1.0.10"))}, localhost_certificate());
    const UpdateCheckResult available = check_for_updates(endpoint_for(host));
    EXPECT_EQ(available.version, "1.0.10");
    EXPECT_EQ(available.url, "https://localhost/app.exe");
    EXPECT_EQ(available.sha256, "abc");
    // An available update carries no message; the other statuses do.
    EXPECT_FALSE(available.message);

    // The same manifest read for another platform key gives that entry's version. It has no
    // address, yet the status is still "available", so callers must be ready for an empty url.
    const UpdateCheckResult on_mac = check_for_updates(endpoint_for(host, "macos_arm64"));
    EXPECT_EQ(on_mac.status, "available");
    EXPECT_EQ(on_mac.version, "9.9");
    EXPECT_FALSE(on_mac.url);
}

TEST_F(SelfUpdate, CheckStatusesCarryTheirMessages) {
    // The answers are used in the order of the calls below: current, unavailable, then the 503.
    // The fourth call has no platform and sends no request, so it needs no answer here.
    ScriptedHttpPeer host({PeerAction::json(200, manifest_with_version("1.0.2")),
                           PeerAction::json(200, manifest_with_version("")), PeerAction::json(503, "{}")},
                          localhost_certificate());
    EXPECT_EQ(check_for_updates(endpoint_for(host)).message, "Установлена актуальная версия приложения.");
    EXPECT_EQ(check_for_updates(endpoint_for(host)).message, "Информация об обновлениях пока недоступна.");
    EXPECT_EQ(check_for_updates(endpoint_for(host)).message, "Не удалось проверить обновления.");
    EXPECT_EQ(check_for_updates(endpoint_for(host, "")).message, "Обновления для этой платформы пока недоступны.");
}

// The check accepts a redirect as long as it stays on HTTPS, even to another port; a download
// follows none at all.
TEST_F(SelfUpdate, CheckFollowsRedirectsOnlyToHttps) {
    ScriptedHttpPeer target({PeerAction::json(200, manifest_with_version("1.0.10"))}, localhost_certificate());
    ScriptedHttpPeer moved({PeerAction::answer(302, "", "", {{"Location", local_url(target, "/moved.json")}})},
                           localhost_certificate());
    EXPECT_EQ(check_for_updates(endpoint_for(moved)).status, "available");
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_EQ(target.last_request().target, "/moved.json");

    // Made without a certificate, so this peer speaks plain HTTP. It offers a valid newer version:
    // had the redirect been followed, the status would be "available".
    ScriptedHttpPeer plain({PeerAction::json(200, manifest_with_version("1.0.10"))});
    ScriptedHttpPeer downgraded(
        {PeerAction::answer(302, "", "", {{"Location", "http://localhost:" + std::to_string(plain.port()) + "/v.json"}})},
        localhost_certificate());
    EXPECT_EQ(check_for_updates(endpoint_for(downgraded)).status, "error");
    // No connection at all shows that the address is refused before it is dialled, not after an
    // answer has come back.
    EXPECT_EQ(plain.connections(), 0);
}

TEST_F(SelfUpdate, CheckTrustsOnlyKnownAuthorities) {
    ScriptedHttpPeer host({PeerAction::json(200, manifest_with_version("1.0.10"))}, localhost_certificate());
    UpdateEndpoint untrusting = endpoint_for(host);
    // Without the extra certificate the loopback host's own certificate has no known issuer, so
    // the TLS handshake fails.
    untrusting.extra_ca_certificates.clear();
    EXPECT_EQ(check_for_updates(untrusting).status, "error");
    // Looks at requests and not at connections, because a TCP connection has to be opened before
    // the certificate can be refused.
    EXPECT_TRUE(host.requests().empty());
}

TEST_F(SelfUpdate, UnsupportedPlatformSendsNoRequest) {
    ScriptedHttpPeer host({PeerAction::json(200, manifest_with_version("1.0.10"))}, localhost_certificate());
    EXPECT_EQ(check_for_updates(endpoint_for(host, "")).status, "unsupported");
    EXPECT_EQ(host.connections(), 0);

    // This build runs on Linux, where the program has no installer to offer.
    EXPECT_EQ(build_update_endpoint().platform_key, "");
    // Called without an argument, the check uses the built-in endpoint. Its empty platform key
    // ends the check before any request, so the test stays off the network.
    EXPECT_EQ(check_for_updates().status, "unsupported");
    // 1073741824 bytes is 1024 * 1024 * 1024, one GiB.
    EXPECT_EQ(build_update_endpoint().max_download_size, 1073741824);
    EXPECT_TRUE(build_update_endpoint().extra_ca_certificates.empty());
}

// Each case spoils one part of an otherwise good request, so its message shows which test refused
// it. With the peer's real port in the addresses, a check that let one slip through would show up
// as a connection or a different message.
TEST_F(SelfUpdate, DownloadRefusesBadAddressesAndDigestsBeforeAnyRequest) {
    ScriptedHttpPeer host({PeerAction::answer(200, INSTALLER, "application/octet-stream")}, localhost_certificate());
    const std::string port = std::to_string(host.port());
    const std::string digest = sha256_hex(INSTALLER);
    struct Case {
        std::string url;
        std::optional<std::string> digest;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"http://localhost:" + port + "/app.exe", digest, "Недопустимый адрес обновления."},
        {"https://elsewhere.test:" + port + "/app.exe", digest, "Недопустимый адрес обновления."},
        {"https://updates.localhost:" + port + "/app.exe", digest, "Недопустимый адрес обновления."},
        {"https://localhost@elsewhere.test:" + port + "/app.exe", digest, "Недопустимый адрес обновления."},
        {"not an address", digest, "Недопустимый адрес обновления."},
        {"https://localhost:" + port + "/app.exe", std::nullopt, "Отсутствует контрольная сумма обновления."},
        {"https://localhost:" + port + "/app.exe", digest.substr(1), "Некорректная контрольная сумма обновления."},
        {"https://localhost:" + port + "/app.exe", digest + "0", "Некорректная контрольная сумма обновления."},
        {"https://localhost:" + port + "/app.exe", "g" + digest.substr(1), "Некорректная контрольная сумма обновления."},
        {"https://localhost:" + port + "/app.EXE", digest, "Неподдерживаемый формат обновления."},
        {"https://localhost:" + port + "/app.msi", digest, "Неподдерживаемый формат обновления."},
        {"https://localhost:" + port + "/app.exe/", digest, "Неподдерживаемый формат обновления."},
        {"https://localhost:" + port + "/app", digest, "Неподдерживаемый формат обновления."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(error_message<ValueError>([&] { download_update(endpoint_for(host), c.url, c.digest); }), c.message);
    }
    // Checked after the loop, so it covers all the cases together.
    EXPECT_EQ(host.connections(), 0);
    EXPECT_TRUE(temporary_files().empty());
}

TEST_F(SelfUpdate, DownloadReturnsTheVerifiedFile) {
    ScriptedHttpPeer host({PeerAction::answer(200, INSTALLER, "application/octet-stream")}, localhost_certificate());
    // Another port than 443 on the allowed host, the host in capitals and the digest in upper case.
    const std::string url = "https://LOCALHOST:" + std::to_string(host.port()) + "/releases/quorvel-setup.exe";
    // The capitals show that host and digest are compared without regard to case. The result is a
    // temporary file, which stays the caller's to keep or remove.
    const fs::path file = download_update(endpoint_for(host), url, upper(sha256_hex(INSTALLER)));
    EXPECT_EQ(read_text_file(file), INSTALLER);
    EXPECT_EQ(file.parent_path(), temp_folder());
    // The file on disk gets a generated name with only the suffix kept; the installer's own name
    // is taken from the address by update_file_name.
    EXPECT_TRUE(file.filename().string().starts_with("quorvel-update-")) << file;
    EXPECT_EQ(file.extension(), ".exe");
    EXPECT_EQ(host.last_request().target, "/releases/quorvel-setup.exe");
    EXPECT_EQ(update_file_name(url), "quorvel-setup.exe");
}

// A declared length can be refused from the head alone, while an undeclared one has to be counted
// as the bytes arrive. Whichever way a download fails, the temporary folder must end up empty.
TEST_F(SelfUpdate, DownloadFailuresLeaveNoTemporaryFile) {
    const std::string digest = sha256_hex(INSTALLER);
    auto head = [](const std::string& length) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + length + "\r\n\r\n";
    };
    struct Case {
        std::string name;
        PeerAction action;
        // Set per case so that the size limit can be passed with a few bytes: the short installer
        // already exceeds 16. The head announcing 1073741825 is one byte over the normal limit.
        std::int64_t cap;
        // The text for an oversized body names 1 ГБ whatever the cap is, so it stays the same with
        // the cap of 16.
        std::string message;
    };
    // The peer holds the connection after a refused head: only a refusal before the body is read ends
    // those downloads.
    const std::vector<Case> cases = {
        {"length not a number", PeerAction::answer_then_hold(head("many")), MAX_DOWNLOAD_SIZE,
         "Некорректный размер обновления."},
        {"negative length", PeerAction::answer_then_hold(head("-5")), MAX_DOWNLOAD_SIZE,
         "Недопустимый размер обновления."},
        {"length over the cap", PeerAction::answer_then_hold(head("1073741825")), MAX_DOWNLOAD_SIZE,
         "Недопустимый размер обновления."},
        {"undeclared body over the cap",
         PeerAction::answer_raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + INSTALLER), 16,
         "Размер обновления превышает 1 ГБ."},
        {"wrong digest", PeerAction::answer(200, INSTALLER + "!", "application/octet-stream"), MAX_DOWNLOAD_SIZE,
         "Контрольная сумма обновления не совпадает."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpPeer host({c.action}, localhost_certificate());
        UpdateEndpoint endpoint = endpoint_for(host);
        endpoint.max_download_size = c.cap;
        // The address ends in .dmg, the other suffix a download accepts, so these cases get past
        // the address checks and fail on the answer itself.
        EXPECT_EQ(error_message<ValueError>([&] { download_update(endpoint, local_url(host, "/app.dmg"), digest); }),
                  c.message);
        EXPECT_TRUE(temporary_files().empty());
    }
}

// The redirect leads to the allowed host name with the right bytes and suffix, so it is refused
// for being a redirect and not for where it points. The error is an UpdateTransferError, unlike
// the ValueError for bad input or bad content.
TEST_F(SelfUpdate, DownloadNeverFollowsARedirect) {
    ScriptedHttpPeer target({PeerAction::answer(200, INSTALLER, "application/octet-stream")}, localhost_certificate());
    ScriptedHttpPeer moved({PeerAction::answer(302, "", "", {{"Location", local_url(target, "/app.exe")}})},
                           localhost_certificate());
    const std::string message = error_message<UpdateTransferError>(
        [&] { download_update(endpoint_for(moved), local_url(moved, "/app.exe"), sha256_hex(INSTALLER)); });
    // Only the status code is looked for, as the rest of the text is not fixed by this test.
    EXPECT_NE(message.find("302"), std::string::npos) << message;
    EXPECT_EQ(target.connections(), 0);
    EXPECT_TRUE(temporary_files().empty());

    ScriptedHttpPeer missing({PeerAction::answer(404, "gone", "text/plain")}, localhost_certificate());
    EXPECT_FALSE(error_message<UpdateTransferError>([&] {
                     download_update(endpoint_for(missing), local_url(missing, "/app.exe"), sha256_hex(INSTALLER));
                 }).starts_with("<"));
    EXPECT_TRUE(temporary_files().empty());
}

TEST_F(SelfUpdate, CancelAbortsAStalledTransferAtOnce) {
    // Part of the body arrives, then the host stalls far longer than any test may wait.
    ScriptedHttpPeer host({PeerAction::answer_then_hold("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + INSTALLER)},
                          localhost_certificate());
    // Stays true once set. The aborted download removes its file, so a later look at the folder
    // could no longer tell that data had arrived.
    std::atomic<bool> saw_data{false};
    // Cancels once the first piece is on disk, the moment a user would press cancel mid-download.
    auto cancel_after_first_piece = [&] {
        // The test's folder starts out empty, so any file found here belongs to this download.
        for (const auto& file : temporary_files()) {
            if (fs::file_size(file) > 0) saw_data = true;
        }
        return saw_data.load();
    };
    // After the first bytes the host sends nothing more, so the cancel query has to be asked while
    // the transfer waits; asking only when new data arrives would never end it.
    EXPECT_EQ(error_message<UpdateInterrupted>([&] {
                  download_update(endpoint_for(host), local_url(host, "/app.exe"), sha256_hex(INSTALLER),
                                  cancel_after_first_piece);
              }),
              "Скачивание обновления отменено.");
    // Proves that the cancel struck after bytes had been written, so the empty folder below means
    // a partial file was removed.
    EXPECT_TRUE(saw_data);
    EXPECT_TRUE(temporary_files().empty());
}

TEST_F(SelfUpdate, KeptInstallersAreFoundByNameAndDigest) {
    const fs::path first = temp_folder() / "quorvel-update-a.exe";
    write_file_creating_folder(first, "old installer");
    const fs::path kept = save_downloaded_update(first, "quorvel-setup.exe");
    const fs::path updates = fs::path(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation).toStdString()) / "updates";
    // Guards the real user's data: the installers kept below must land in the test's own folder.
    EXPECT_TRUE(updates.string().starts_with(folders_.data_folder().string())) << updates;
    EXPECT_EQ(kept, updates / "quorvel-setup.exe");
    // Keeping moves the download, so the temporary path is no longer valid afterwards and only the
    // returned path may be used.
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(read_text_file(kept), "old installer");

    // A newer download of the same name replaces the kept one; saving the kept file again keeps it.
    const fs::path second = temp_folder() / "quorvel-update-b.exe";
    write_file_creating_folder(second, INSTALLER);
    EXPECT_EQ(save_downloaded_update(second, "quorvel-setup.exe"), kept);
    EXPECT_EQ(read_text_file(kept), INSTALLER);
    // Source and target are the same file here. Clearing the target before the move would destroy
    // the installer.
    EXPECT_EQ(save_downloaded_update(kept, "quorvel-setup.exe"), kept);
    EXPECT_EQ(read_text_file(kept), INSTALLER);

    EXPECT_EQ(find_downloaded_update("quorvel-setup.exe", sha256_hex(INSTALLER)), kept);
    EXPECT_EQ(find_downloaded_update("quorvel-setup.exe", upper(sha256_hex(INSTALLER))), kept);
    // The digest of the replaced installer no longer matches, since the name alone is not enough
    // to find a file.
    EXPECT_FALSE(find_downloaded_update("quorvel-setup.exe", sha256_hex("old installer")));
    EXPECT_FALSE(find_downloaded_update("other.exe", sha256_hex(INSTALLER)));
    // From the updates folder this path leads back to the very file that is kept, so it is refused
    // for its form and not because nothing is there.
    EXPECT_FALSE(find_downloaded_update("../updates/quorvel-setup.exe", sha256_hex(INSTALLER)));
    // A digest of 63 digits gives an empty result here, where a download or a start would throw.
    EXPECT_FALSE(find_downloaded_update("quorvel-setup.exe", sha256_hex(INSTALLER).substr(1)));

    // A kept file changed afterwards is neither found nor started.
    write_file_creating_folder(kept, INSTALLER + "tampered");
    // The digest is computed from the file's present content at each call, so an earlier
    // successful find does not vouch for it.
    EXPECT_FALSE(find_downloaded_update("quorvel-setup.exe", sha256_hex(INSTALLER)));
    EXPECT_EQ(error_message<ValueError>(
                  [&] { verify_installer_before_start(InstallerKind::windows_exe, kept, sha256_hex(INSTALLER)); }),
              "SHA-256 установщика не совпадает.");
}

TEST_F(SelfUpdate, KeepingRefusesAnythingButABareInstallerName) {
    const fs::path download = temp_folder() / "quorvel-update-c.dmg";
    write_file_creating_folder(download, INSTALLER);
    const fs::path text_file = temp_folder() / "notes.txt";
    write_file_creating_folder(text_file, INSTALLER);
    struct Case {
        fs::path path;
        std::string name;
    };
    // The name must be one bare component with an installer suffix. The backslash is refused on
    // Linux too, where it would be an ordinary character in a file name. The last two cases have a
    // good name but a bad source: a .txt file and a file that does not exist.
    const std::vector<Case> cases = {
        {download, "../escape.dmg"}, {download, "sub/app.dmg"}, {download, "sub\\app.dmg"}, {download, ".."},
        {download, "app.zip"},       {download, ""},            {text_file, "app.dmg"},
        {temp_folder() / "missing.dmg", "app.dmg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string() + " as " + c.name);
        EXPECT_EQ(error_message<ValueError>([&] { save_downloaded_update(c.path, c.name); }),
                  "Некорректный файл обновления.");
    }
    // A refused save leaves the download where it was, so the caller can still keep it under a
    // proper name, as the next line does with a suffix in capitals.
    EXPECT_TRUE(fs::exists(download));
    EXPECT_EQ(read_text_file(save_downloaded_update(download, "Quorvel.DMG")), INSTALLER);
}

TEST_F(SelfUpdate, InstallersAreVerifiedBeforeTheyStart) {
    // The suffix in capitals is deliberate: verification accepts it, as the successful call
    // further down shows.
    const fs::path exe = temp_folder() / "setup.EXE";
    const fs::path dmg = temp_folder() / "setup.dmg";
    write_file_creating_folder(exe, INSTALLER);
    write_file_creating_folder(dmg, INSTALLER);
    const std::string digest = sha256_hex(INSTALLER);
    struct Case {
        InstallerKind kind;
        fs::path path;
        std::string digest;
        std::string message;
    };
    // A malformed digest, here 62 digits or a leading "z", has its own message, apart from a
    // well-formed one that does not match. A wrong suffix, a folder and a missing file all count
    // as "not found", so an existing .dmg is not found as a Windows installer.
    const std::vector<Case> cases = {
        {InstallerKind::windows_exe, exe, digest.substr(2), "Некорректный SHA-256 установщика."},
        {InstallerKind::windows_exe, exe, "z" + digest.substr(1), "Некорректный SHA-256 установщика."},
        {InstallerKind::windows_exe, temp_folder() / "missing.exe", digest, "Файл установщика Windows не найден."},
        {InstallerKind::windows_exe, dmg, digest, "Файл установщика Windows не найден."},
        {InstallerKind::windows_exe, temp_folder(), digest, "Файл установщика Windows не найден."},
        {InstallerKind::macos_dmg, exe, digest, "Файл установщика macOS не найден."},
        {InstallerKind::macos_dmg, dmg, sha256_hex("other"), "SHA-256 установщика не совпадает."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(error_message<ValueError>([&] { verify_installer_before_start(c.kind, c.path, c.digest); }),
                  c.message);
    }
    // The path is given with a "." component and comes back without it, so callers should start
    // the returned path and not the one they passed in.
    EXPECT_EQ(verify_installer_before_start(InstallerKind::windows_exe, temp_folder() / "." / "setup.EXE", upper(digest)),
              exe);
    EXPECT_EQ(verify_installer_before_start(InstallerKind::macos_dmg, dmg, digest), dmg);

    // This build runs on neither system: both refuse before looking at the file.
    EXPECT_EQ(error_message<Error>([&] { launch_windows_installer(exe, digest); }),
              "Запуск EXE поддерживается только на Windows.");
    EXPECT_EQ(error_message<Error>([&] { open_macos_installer(dmg, digest); }),
              "Открытие DMG поддерживается только на macOS.");
}

TEST(MillisecondsUntilMidnight, CountsToTheNextMidnightAtTheGivenOffset) {
    using namespace std::chrono;
    // 2026-03-29 in UTC, chosen near a change of European summer time.
    const sys_days day = sys_days(year(2026) / March / 29);
    struct Case {
        system_clock::duration utc_time;
        seconds offset;
        std::int64_t expected;
    };
    // Fractions are cut off: 1.5 ms past noon leaves 43,199,998.5 ms and gives 43,199,998. The
    // least result is 1, since a timer armed with 0 would fire at once, and exactly midnight gives
    // a whole day. In the last case 01:00 UTC at +05:30 is 06:30, which is 390 minutes into the
    // day and leaves 1050 minutes.
    const std::vector<Case> cases = {
        // 23:59:59.9995 local: half a millisecond left, still at least 1.
        {hours(20) + minutes(59) + seconds(59) + microseconds(999500), hours(3), 1},
        {hours(23) + minutes(59) + seconds(59) + milliseconds(999), seconds(0), 1},
        {hours(0), seconds(0), 86'400'000},
        {hours(12) + microseconds(1500), seconds(0), 43'199'998},
        // The local day differs from the UTC one: 22:00 UTC is 00:00 at +02:00 and 17:00 at -05:00.
        {hours(22), hours(2), 86'400'000},
        {hours(22), hours(-5), 7 * 3'600'000},
        {hours(1), hours(2), 21 * 3'600'000},
        {hours(1), minutes(330), (24 * 60 - 390) * 60'000LL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(duration_cast<milliseconds>(c.utc_time).count());
        EXPECT_EQ(milliseconds_until_midnight(day + c.utc_time, c.offset), c.expected);
    }
    // Without arguments the real clock and local offset are used, so only a range can be checked.
    // The extra hour in the upper bound leaves room for a day lengthened by a clock change.
    const std::int64_t now = milliseconds_until_midnight();
    EXPECT_GE(now, 1);
    EXPECT_LE(now, 86'400'000 + 3'600'000);
}
