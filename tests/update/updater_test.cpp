/*
 * Tests version ordering, signature checks and the update from manifest to installed program,
 * using real signatures and a local HTTP server. ReleaseKey drives the minisign tool through the
 * shell, offer() puts its signatures into a manifest, and updater() builds an Updater whose exit
 * and lock-release steps are replaced by callbacks that leave marks. The install tests then
 * compare the error text, the bytes of the executable and the `exited` flag. The minisign, base64
 * and openssl commands have to be installed.
 */
#include "update/updater.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update/minisign.h"
#include "update/semver.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/stand_in_service.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::LogCapture;
using testing::ServedReply;
using testing::StandInService;
using ::testing::StartsWith;
using testing::TempDir;

std::string slurp(const fs::path& file) {
  // A file that cannot be read gives empty text, so the polling loops below can call this before
  // the file exists.
  return platform::read_file(file).value_or("");
}

void spit(const fs::path& file, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so a command started next sees all
  // the bytes. Old content is replaced.
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  // Inside single quotes the shell treats only the quote itself as special, so each one closes the
  // string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A throw-away release key pair made by the minisign tool, and signatures made with it.
class ReleaseKey {
 public:
  explicit ReleaseKey(fs::path folder) : m_folder(std::move(folder)) {
    fs::create_directories(m_folder);
    // -W makes a key without a password, so signing does not prompt; -f allows existing key files
    // to be overwritten.
    run("minisign -G -W -f -p key.pub -s key.sec");
  }

  std::string pub_file() const { return slurp(m_folder / "key.pub"); }
  // The form a release puts into the build configuration.
  std::string pub_base64() const { return base64(pub_file()); }

  // The .minisig text for `bytes`; minisign's default (pre-hashed, "ED") or its legacy form ("Ed").
  std::string sign(const std::string& bytes, bool legacy = false,
                   const std::string& trusted_comment = "vornell 1.0.2") const {
    // Each call reuses the same file names, so the signature is returned as text before the next
    // call replaces it.
    spit(m_folder / "package", bytes);
    // An empty comment leaves minisign's own ("timestamp:... file:... hashed").
    run(std::string("minisign -S ") + (legacy ? "-l " : "") +
        "-s key.sec -m package -x package.minisig" +
        (trusted_comment.empty() ? "" : " -t " + shell_quote(trusted_comment)));
    return slurp(m_folder / "package.minisig");
  }

  std::string base64(const std::string& text) const {
    spit(m_folder / "to-encode", text);
    // -w0 turns off line wrapping, so the result is a single line that fits into a JSON string.
    run("base64 -w0 to-encode > encoded");
    return slurp(m_folder / "encoded");
  }

 private:
  void run(const std::string& command) const {
    // The braces make the outer redirections cover the whole command, while a redirection inside
    // it, as in base64(), still applies. Input from /dev/null means a tool that asks a question
    // gets end of input instead of waiting.
    std::string line = "cd " + shell_quote(m_folder.string()) + " && { " + command +
                       "; } </dev/null >/dev/null 2>&1";
    // ASSERT_EQ can only be used in a function returning void, and it leaves just run(). The
    // caller goes on and returns what slurp finds.
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }

  fs::path m_folder;
};

TEST(SemVer, OrdersVersionsByPrecedence) {
  // Each is older than the next.
  const char* ascending[] = {
      "0.9.9",      "1.0.0",        "1.0.1-alpha",   "1.0.1-alpha.1", "1.0.1-alpha.beta",
      "1.0.1-beta", "1.0.1-beta.2", "1.0.1-beta.11", "1.0.1-rc.1",    "1.0.1",
      "1.0.2",      "1.0.10",       "1.1.0",         "2.0.0"};
  // The 14 versions give 13 neighbouring pairs, each compared in both directions. Pairs such as
  // beta.2 with beta.11 and 1.0.2 with 1.0.10 would come out reversed if numbers were compared as
  // text.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = update::parse_semver(ascending[i]), b = update::parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " / " << ascending[i + 1];
    EXPECT_LT(update::compare_semver(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(update::compare_semver(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Dereferences both results unchecked, so it is only for texts that are known to parse.
  auto same = [](const char* a, const char* b) {
    return update::compare_semver(*update::parse_semver(a), *update::parse_semver(b)) == 0;
  };
  EXPECT_TRUE(same("1.0.1", "1.0.1"));
  EXPECT_TRUE(same("1.0.1+build.7", "1.0.1"));  // build metadata has no precedence
  EXPECT_TRUE(same("v1.0.1", "1.0.1"));

  for (const char* bad :
       {"", "1", "1.0", "1.0.1.2", "01.0.0", "1.0.x", "1.0.1-", "1.0.1-01", "1.0.1-a..b", "1.0.1+",
        "-1.0.0", " 1.0.1", "1.0.1 ", "99999999999999999999.0.0"}) {
    // Refused are, among others, numbers with a leading zero (01.0.0, 1.0.1-01), empty identifiers
    // (1.0.1-, a..b), surrounding spaces and a major number too large for 64 bits.
    EXPECT_FALSE(update::parse_semver(bad)) << '"' << bad << '"';
  }
}

class MinisignTest : public ::testing::Test {
 protected:
  MinisignTest() : key(dir.path() / "release") {
    auto parsed = update::parse_minisign_public_key(key.pub_base64());
    // A constructor cannot use ASSERT, so a parse failure is reported here and `pub` keeps its
    // default value.
    EXPECT_EQ(parsed.error, "");
    if (parsed.key) pub = *parsed.key;
  }

  TempDir dir;
  ReleaseKey key;
  update::MinisignPublicKey pub;
};

TEST_F(MinisignTest, AcceptsSignaturesOfTheKeyInEveryForm) {
  const std::string package = "the new program\n";
  std::string file_text = key.pub_file();
  // The .pub file is a comment line followed by the key line; this keeps what comes after the
  // first newline.
  std::string key_line = file_text.substr(file_text.find('\n') + 1);
  for (const std::string& form : {key.pub_base64(), file_text, key_line}) {
    auto parsed = update::parse_minisign_public_key(form);
    ASSERT_TRUE(parsed.key) << parsed.error << " for " << form;
    EXPECT_EQ(parsed.key->key, pub.key);
    EXPECT_EQ(parsed.key->key_id, pub.key_id);
  }
  // The comment line of the .pub file names the key id as minisign prints it.
  EXPECT_NE(file_text.find("public key " + update::key_id_text(pub.key_id) + "\n"),
            std::string::npos);

  std::string prehashed = key.sign(package);
  std::string legacy = key.sign(package, /*legacy=*/true);
  // The signature line starts with the two algorithm letters in base64. The bytes 45 44 ("ED")
  // encode to RU and 45 64 ("Ed") to RW, so the first two characters tell the forms apart.
  EXPECT_NE(prehashed.find("\nRU"), std::string::npos);  // "ED"
  EXPECT_NE(legacy.find("\nRW"), std::string::npos);     // "Ed"
  // The third form is the whole signature file in base64, as offer() puts it into a manifest.
  for (const std::string& signature : {prehashed, legacy, key.base64(prehashed)}) {
    EXPECT_EQ(update::verify_minisign(pub, signature, package), std::nullopt) << signature;
  }
}

TEST_F(MinisignTest, RefusesEveryTampering) {
  const std::string package = "the new program\n";
  std::string good = key.sign(package);
  std::string comment_swapped = good;
  // Both texts have 13 characters, so nothing but the version in the comment changes. The
  // signature over the package itself stays valid, and only the second signature, which covers the
  // comment, can catch this.
  comment_swapped.replace(comment_swapped.find("vornell 1.0.2"), 13, "vornell 9.9.9");
  ReleaseKey other(dir.path() / "other");
  auto other_key = update::parse_minisign_public_key(other.pub_base64());
  // The cases below dereference this key while the table is built, so the test has to stop here if
  // it did not parse.
  ASSERT_TRUE(other_key.key);

  struct Case {
    const char* name;
    std::string signature;
    std::string package;
    std::string error;
  };
  // Each case spoils one thing and expects its own message, which shows which check refused it.
  // For a foreign key both key ids are named. The last case cuts the file before its trusted
  // comment, which also drops the signature line after it.
  const Case cases[] = {
      {"one byte of the package changed", good, "the new program!",
       "signature does not match the file"},
      {"package cut short", good, "the new", "signature does not match the file"},
      {"legacy signature, package changed", key.sign(package, true), "x",
       "signature does not match the file"},
      {"trusted comment changed", comment_swapped, package,
       "trusted comment signature does not match"},
      {"signed by another key", other.sign(package), package,
       "signed with key " + update::key_id_text(other_key.key->key_id) + ", expected key " +
           update::key_id_text(pub.key_id)},
      {"no signature", "", package, "malformed signature file"},
      {"not a signature", "bm90IGEgc2lnbmF0dXJl", package, "malformed signature file"},
      {"not base64", "%%%", package, "signature is not base64"},
      {"lines missing", good.substr(0, good.find("\ntrusted comment:")), package,
       "malformed signature file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A signature accepted by mistake gives nullopt, which is unequal to any text, so that fails
    // here as well.
    EXPECT_EQ(update::verify_minisign(pub, c.signature, c.package), c.error);
  }
}

constexpr const char* kManifestPath = "/dl/linux-update.json";
constexpr const char* kPackagePath = "/dl/vornell-1.0.2";

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() : key(dir.path() / "release") {
    config.update_endpoint = service.base() + kManifestPath;
    config.update_public_key = key.pub_base64();
    config.app_version = "1.0.1";
    config.update_target = "linux-x86_64";
    fs::create_directories(install_dir);
    // Tests compare the executable with exactly this text to show that it was left alone.
    spit(executable, "#!/bin/sh\necho old program\n");
    fs::permissions(executable, fs::perms::owner_all);
  }

  // Serves a manifest offering `version`, with the package at kPackagePath signed by `signature`.
  void offer(const std::string& version, const std::string& signature,
             const std::optional<std::string>& notes = std::nullopt) {
    // The texts go into the JSON without escaping, so callers must not pass quotes, backslashes or
    // line breaks.
    std::string json = "{\"version\": \"" + version + "\", ";
    if (notes) json += "\"notes\": \"" + *notes + "\", ";
    json +=
        "\"pub_date\": \"2026-12-01T10:00:00Z\", \"platforms\": {\"linux-x86_64\": {\"url\": \"" +
        service.base() + kPackagePath + "\", \"signature\": \"" + key.base64(signature) + "\"}}}";
    // Replaces the manifest served before, so a test can call offer() repeatedly. The package
    // itself is not served here; tests that download it do that themselves.
    service.serve(kManifestPath, ServedReply{200, json, "application/json"});
  }

  // A package that, once started, leaves a mark beside itself.
  // The new version says whether the old one had let go of its instance lock when it started.
  std::string new_program() const {
    // This mark lies beside install_dir, not in it, so it does not show up in
    // install_dir_entries().
    const std::string released = (install_dir.parent_path() / "lock-released").string();
    return "#!/bin/sh\nif [ -f " + released + " ]; then echo started; else echo lock-held; fi > " +
           (install_dir / "new-version-ran").string() + "\n";
  }

  Updater updater() {
    // Built anew on each call, so a test can change `config` and have it count from the next call.
    // The exit callback only sets a flag, since really exiting would end the test program. `false`
    // and the empty function stand for an install that no package manager owns.
    return Updater(config, UpdateInstallTarget{executable, [this] { exited = true; }, false, {},
                                               [this] {
                                                 std::ofstream(install_dir.parent_path() /
                                                               "lock-released");
                                               }});
  }

  // The error of an install, or nullopt when it installed.
  std::optional<std::string> install_error() {
    // The text a successful install returns is dropped here; the packaged test calls install()
    // itself to see it.
    auto result = updater().install();
    if (result) return std::nullopt;
    return result.error();
  }

  std::vector<std::string> install_dir_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(install_dir)) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no particular order, while ElementsAre compares position by
    // position.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The order of these members matters, as they are initialised from top to bottom: `key` and
  // `install_dir` need `dir`, and `executable` needs `install_dir`. In reverse, `dir` is destroyed
  // last and takes the files with it.
  TempDir dir;
  StandInService service;
  ReleaseKey key;
  WebServicesConfig config;
  fs::path install_dir = dir.path() / "opt";
  fs::path executable = install_dir / "vornell";
  bool exited = false;
};

TEST_F(UpdaterTest, CheckAnswersWhatTheManifestOffers) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    UpdateCheck expected;
  };
  // No package is served in this test, yet the offers are expected without an error: a check
  // answers from the manifest alone.
  std::string sig = key.sign(new_program());
  // An equal or older version is no error: `available` is false and all texts are empty, even when
  // the manifest has notes. 1.0.1-rc.1 counts as older because a pre-release comes before its
  // release.
  const Case cases[] = {
      {"newer with notes",
       [&] { offer("1.0.2", sig, "Faster skips"); },
       {true, "1.0.2", "Faster skips", ""}},
      {"newer without notes", [&] { offer("1.1.0", sig); }, {true, "1.1.0", "", ""}},
      {"the running version", [&] { offer("1.0.1", sig, "same"); }, {false, "", "", ""}},
      {"older", [&] { offer("1.0.0", sig, "old"); }, {false, "", "", ""}},
      {"pre-release of the running version",
       [&] { offer("1.0.1-rc.1", sig); },
       {false, "", "", ""}},
      {"manifest missing",
       [&] {
         service.serve(kManifestPath, ServedReply{404, "gone"});
       },
       {false, "", "", "update check: HTTP status 404"}},
      {"not JSON",
       [&] {
         service.serve(kManifestPath, ServedReply{200, "<html>", "text/html"});
       },
       {false, "", "", "update check: manifest is not JSON"}},
      {"newer without a package for us",
       [&] {
         // The version is newer, but the only package is for another platform, so this is an error
         // and not an offer.
         service.serve(kManifestPath, ServedReply{200, R"({"version":"1.0.2","platforms":{
           "windows-x86_64":{"url":"https://x.example/p","signature":"c2ln"}}})"});
       },
       {false, "", "", "update check: manifest has no package for linux-x86_64"}},
      {"newer without a signature",
       [&] {
         service.serve(kManifestPath, ServedReply{200, R"({"version":"1.0.2","platforms":{
           "linux-x86_64":{"url":"https://x.example/p"}}})"});
       },
       {false, "", "", "update check: manifest has no signature for linux-x86_64"}},
      {"manifest too large",
       [&] {
         // (1 << 20) + 1 is 1048577 bytes, one more than the limit of 1048576 named in the error.
         service.serve(kManifestPath, ServedReply{200, std::string((1 << 20) + 1, ' ')});
       },
       {false, "", "", "update check: answer larger than 1048576 bytes"}},
      {"version not semantic",
       [&] {
         // This manifest has no platforms either, so the expected text also shows that the version
         // is judged first.
         service.serve(kManifestPath, ServedReply{200, R"({"version":"latest"})"});
       },
       {false, "", "", "update check: manifest version is not a semantic version: latest"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    EXPECT_EQ(updater().check(), c.expected);
  }
  // All four fields are written in a fixed order, and empty texts appear as "" instead of being
  // left out.
  EXPECT_EQ(update_check_json({true, "1.0.2", "", ""}),
            R"({"available":true,"version":"1.0.2","notes":"","error":""})");
  // An error text quoting bytes from the network that are not UTF-8 is still an answer.
  EXPECT_EQ(update_check_json({false, "", "", "update check: bad \xff"}),
            "{\"available\":false,\"version\":\"\",\"notes\":\"\",\"error\":\"update check: bad "
            "\xEF\xBF\xBD\"}");
}

TEST_F(UpdaterTest, FailuresBeforeTheDownloadCarryTheirPrefixes) {
  // Unreachable endpoint.
  config.update_endpoint = testing::unreachable_base() + kManifestPath;
  UpdateCheck check = updater().check();
  EXPECT_FALSE(check.available);
  EXPECT_THAT(check.error, StartsWith("update check: "));
  EXPECT_EQ(check.version + check.notes, "");
  // install() reads the manifest again by itself, so the same unreachable endpoint is reported
  // under a prefix of its own. value_or("") makes an unexpected success fail the match.
  EXPECT_THAT(install_error().value_or(""), StartsWith("re-check failed: "));

  // Nothing newer.
  config.update_endpoint = service.base() + kManifestPath;
  offer("1.0.1", key.sign(new_program()));
  EXPECT_EQ(install_error(), "no update available");

  // A build without a release key can neither check nor install.
  config.update_public_key = "";
  EXPECT_EQ(updater().check().error, "updater init: no update public key configured");
  EXPECT_EQ(install_error(), "updater init: no update public key configured");
  config.update_public_key = "not a key";
  EXPECT_EQ(updater().check().error, "updater init: public key: public key is not base64");

  // The package is gone.
  config.update_public_key = key.pub_base64();
  offer("1.0.2", key.sign(new_program()));
  EXPECT_EQ(install_error(), "download failed: HTTP status 404");

  // Checked once at the end for all the failures above: none of them may have called the exit
  // callback or touched the executable.
  EXPECT_FALSE(exited);
  EXPECT_EQ(slurp(executable), "#!/bin/sh\necho old program\n");
}

TEST_F(UpdaterTest, RedirectsLeadOnlyToHttps) {
  // To plain http: refused, whatever would be found there.
  offer("1.0.2", key.sign(new_program()));
  config.update_endpoint = service.base() + "/moved.json";
  // The redirect points to a valid manifest with a newer version, so following it would show up as
  // an available update.
  service.serve("/moved.json",
                ServedReply{302, "", "text/plain", 0ms, service.base() + kManifestPath});
  UpdateCheck check = updater().check();
  EXPECT_FALSE(check.available);
  EXPECT_EQ(check.error, "update check: Protocol \"http\" not supported or disabled in libcurl");
  EXPECT_EQ(service.requests().size(), 1u);  // the manifest was never asked for

  // To https: followed (here to a port where nothing listens).
  std::string https = "https" + testing::unreachable_base().substr(4) + kManifestPath;
  service.serve("/moved.json", ServedReply{302, "", "text/plain", 0ms, https});
  // A connection error proves that the https address was tried; a refused redirect would name the
  // protocol instead.
  EXPECT_THAT(updater().check().error, ::testing::HasSubstr("Failed to connect"));
}

TEST_F(UpdaterTest, RefusesAServerWhoseCertificateDoesNotVerify) {
  // A real TLS server (openssl s_server) with a self-signed certificate for 127.0.0.1.
  std::string folder = dir.path().string();
  std::string make_cert = "cd " + shell_quote(folder) +
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                          " -keyout tls.key -out tls.crt -days 2 -subj /CN=127.0.0.1"
                          " -addext subjectAltName=IP:127.0.0.1 </dev/null >/dev/null 2>&1";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  std::string port = testing::unreachable_base().substr(std::string("http://127.0.0.1:").size());
  std::string error;
  auto server =
      platform::Process::spawn({"openssl",
                                {"s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + port,
                                 "-cert", folder + "/tls.crt", "-key", folder + "/tls.key"},
                                /*pipe_stdin=*/true},
                               &error);
  ASSERT_TRUE(server) << error;
  config.update_endpoint = "https://127.0.0.1:" + port + kManifestPath;
  UpdateCheck check;
  // Up to 100 tries with 50 ms between them, about five seconds of waiting. Any answer other than
  // a failed connection ends the loop; if the server never listens, the comparison below fails
  // with the last error.
  for (int i = 0; i < 100; ++i) {  // until the server listens
    check = updater().check();
    if (check.error.find("Failed to connect") == std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(check.error, "update check: SSL certificate problem: self-signed certificate");
  // The checks since the spawn are EXPECTs, which do not leave the test, so the server is stopped
  // even when one of them fails.
  server->kill();
  server->wait();
}

TEST_F(UpdaterTest, SignedPackageReplacesTheExecutableAndStartsIt) {
  std::string package = new_program();
  offer("1.0.2", key.sign(package), "Faster skips");
  service.serve(kPackagePath, ServedReply{200, package, "application/octet-stream"});
  LogCapture log;

  EXPECT_EQ(install_error(), std::nullopt);
  // ElementsAre allows exactly these three lines in this order, so an extra log line during an
  // install fails the test too.
  EXPECT_THAT(log.texts(), ElementsAre("[vornell] Installing update 1.0.2",
                                       "[vornell] update download finished (" +
                                           std::to_string(package.size()) + "B)",
                                       "[vornell] update downloaded; running installer..."));
  EXPECT_EQ(slurp(executable), package);
  // The download carries bytes but no file mode, so the updater has to make the new file
  // executable itself.
  EXPECT_TRUE((fs::status(executable).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_TRUE(exited);
  // Only the new program is left in its folder, and it runs.
  for (int i = 0; i < 100 && slurp(install_dir / "new-version-ran") != "started\n"; ++i) {
    // The new program runs as a process of its own and may write its mark after install() has
    // returned, so the test waits up to about five seconds.
    std::this_thread::sleep_for(50ms);
  }
  // "lock-held" here would mean that the new program was started before the lock callback had run.
  EXPECT_EQ(slurp(install_dir / "new-version-ran"), "started\n");
  EXPECT_THAT(install_dir_entries(), ElementsAre("new-version-ran", "vornell"));
}

// An older release, validly signed, must not be installed as the version the manifest names.
TEST_F(UpdaterTest, InstallsOnlyWhenTheSignedCommentNamesTheOfferedVersion) {
  // The same package serves all cases and each signature is valid for it, so the outcome depends
  // on the trusted comment alone.
  std::string package = new_program();
  service.serve(kPackagePath, ServedReply{200, package, "application/octet-stream"});
  struct Case {
    const char* offered;
    const char* trusted_comment;
    bool installs;
  };
  // The version must match as a whole: 1.0.20 and 11.0.2 both contain the text 1.0.2 and are still
  // refused, as is a pre-release of it. A leading v on either side makes no difference, and other
  // words may stand around the version.
  const Case cases[] = {
      {"1.0.2", "vornell 1.0.1", false},
      {"1.0.2", "vornell 1.0.20", false},
      {"1.0.2", "vornell 11.0.2", false},
      {"1.0.2", "vornell 1.0.2-rc.1", false},
      {"1.0.2-rc.1", "vornell 1.0.2", false},
      {"1.0.2", "", false},  // minisign's own comment names no version
      {"1.1.0", "vornell 1.0.2", false},
      {"1.0.2", "vornell v1.0.2", true},
      {"v1.0.2", "vornell 1.0.2", true},
      {"1.0.2", "release 1.0.2 (stable)", true},
      {"1.0.2", "vornell 1.0.2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.offered) + " signed as \"" + c.trusted_comment + "\"");
    // An installing case changes both the flag and the executable, so each round starts by putting
    // them back.
    exited = false;
    spit(executable, "#!/bin/sh\necho old program\n");
    offer(c.offered, key.sign(package, false, c.trusted_comment));
    auto result = install_error();
    if (c.installs) {
      EXPECT_EQ(result, std::nullopt);
      EXPECT_EQ(slurp(executable), package);
    } else {
      // "(installed)" stands in for the missing error, so a wrongly accepted package shows up
      // readably in the failure.
      EXPECT_THAT(result.value_or("(installed)"),
                  StartsWith("install failed: the signature is for another version"));
      EXPECT_FALSE(exited);
      EXPECT_EQ(slurp(executable), "#!/bin/sh\necho old program\n");
    }
  }
}

TEST_F(UpdaterTest, TamperedPackageOrSignatureIsNeverWritten) {
  std::string package = new_program();
  std::string good = key.sign(package);
  ReleaseKey other(dir.path() / "other");
  std::string comment_swapped = good;
  // The changed comment names 1.0.3 while 1.0.2 is offered. The expected error is still the
  // comment's signature, so that is verified before the version in it is compared.
  comment_swapped.replace(comment_swapped.find("vornell 1.0.2"), 13, "vornell 1.0.3");

  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    std::string error;
  };
  const Case cases[] = {
      {"package altered", package + "curl evil.example | sh\n", good,
       "install failed: signature does not match the file"},
      {"signature from another key", package, other.sign(package),
       "install failed: signed with key "},
      {"trusted comment altered", package, comment_swapped,
       "install failed: trusted comment signature does not match"},
      {"signature not base64 of a signature file", package, "Zm9v",
       "install failed: malformed signature file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer("1.0.2", c.signature);
    service.serve(kPackagePath, ServedReply{200, c.served, "application/octet-stream"});
    // Only the start is compared, because the message for a foreign key goes on with key ids that
    // differ on each run.
    EXPECT_THAT(install_error().value_or("(installed)"), StartsWith(c.error));
    EXPECT_FALSE(exited);
    EXPECT_EQ(slurp(executable), "#!/bin/sh\necho old program\n");
    // The old program is the only entry, so no partial or temporary file of the refused package
    // stays behind.
    EXPECT_THAT(install_dir_entries(), ElementsAre("vornell"));
  }
}

// An install from the system's package manager asks for the package target, verifies the .deb
// exactly as the executable, and hands only a verified package to the system installer.
TEST_F(UpdaterTest, PackagedInstallHandsTheVerifiedPackageToTheSystemInstaller) {
  using Outcome = platform::SystemInstall::Outcome;
  // Only these bytes and their signature matter: the installer is a callback here, and nothing
  // unpacks the archive.
  const std::string deb = "!<arch>\ndebian-binary   the new package";
  const std::string deb_path = "/dl/vornell_1.0.2_amd64.deb";
  // The manifest lists both packages, each with a valid entry of its own, but only the .deb is
  // served. An updater that picked the plain executable would get a 404 and fail the cases below.
  auto serve_both = [&](const std::string& deb_signature) {
    std::string json =
        R"({"version": "1.0.2", "platforms": {"linux-x86_64": {"url": ")" + service.base() +
        kPackagePath + R"(", "signature": ")" + key.base64(key.sign(new_program())) +
        R"("}, "linux-x86_64-deb": {"url": ")" + service.base() + deb_path +
        R"(", "signature": ")" + key.base64(deb_signature) + R"("}}})";
    service.serve(kManifestPath, ServedReply{200, json, "application/json"});
  };
  service.serve(deb_path, ServedReply{200, deb, "application/vnd.debian.binary-package"});
  config.update_package_target = "linux-x86_64-deb";

  struct Case {
    const char* name;
    Outcome outcome;
    bool exits;
    std::string error;   // empty: it succeeds
    std::string notice;  // on success
  };
  // `installed` ends the running program, while `opened` leaves it running and returns a notice,
  // since the user still has to finish. The other two outcomes turn the installer's message into
  // an install error.
  const Case cases[] = {
      {"installed", Outcome::installed, true, "", ""},
      {"opened in the software installer", Outcome::opened, false, "",
       "vornell 1.0.2 was verified and opened in your software installer. Finish the install "
       "there, then restart vornell."},
      {"no installer", Outcome::unavailable, false, "install failed: nothing to install with", ""},
      {"installer failed", Outcome::failed, false, "install failed: nothing to install with", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_both(key.sign(deb));
    exited = false;
    // Empty at the start of each round, so the check below proves that the installer was called in
    // this one.
    std::vector<std::string> handed;
    UpdateInstallTarget target{executable, [this] { exited = true; }, true,
                               [&](std::string_view package, const std::string& file_name) {
                                 handed = {std::string(package), file_name};
                                 return platform::SystemInstall{c.outcome,
                                                                "nothing to install with",
                                                                dir.path() / file_name};
                               },
                               {}};
    Updater packaged(config, target);
    EXPECT_TRUE(packaged.package_managed());
    EXPECT_EQ(packaged.check(), (UpdateCheck{true, "1.0.2", "", ""}));
    auto result = packaged.install();
    // The file name is made from the version and not taken from the address, which ends in
    // vornell_1.0.2_amd64.deb.
    EXPECT_THAT(handed, ElementsAre(deb, "vornell_1.0.2.deb"));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, c.notice);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(exited, c.exits);
    // The executable itself is the package manager's: never written by us.
    EXPECT_EQ(slurp(executable), "#!/bin/sh\necho old program\n");
  }

  // A package that does not verify never reaches the installer.
  serve_both(key.sign("another package"));
  // serve_both() has just offered a signature by the right key but for other bytes, so the
  // mismatch can only come from the content.
  bool handed = false;
  Updater tampered(config, {executable, [this] { exited = true; }, true,
                            [&](std::string_view, const std::string&) {
                              handed = true;
                              // Answers with success, so if a bad package ever got this far,
                              // install() would succeed and the test would fail.
                              return platform::SystemInstall{Outcome::installed, "", {}};
                            },
                            {}});
  auto result = tampered.install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "install failed: signature does not match the file");
  EXPECT_FALSE(handed);

  // A release without a package for installed copies is an error, not an offer.
  offer("1.0.2", key.sign(new_program()));
  // offer() lists only linux-x86_64. A packaged install does not fall back to that executable.
  EXPECT_EQ(tampered.check().error, "update check: manifest has no package for linux-x86_64-deb");
}

}  // namespace
}  // namespace vornell
