// The web configuration in use: re-read only when its files change, rotated certificates taken
// up by the next look at the files, bad edits (a named pipe or a device among them) kept out and
// logged without flooding the log, and connections never made to wait for a file.
#include "pkg/webconfig/watcher.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkg/webconfig/hashes.hpp"
#include "pkg/webconfig/pki.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace kestrix::webconfig {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kTlsConfig =
    "tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\n";

// A folder laid out as a deployment has it: web.yml naming tls.crt and tls.key beside it, which
// a test replaces the way a rotation does (a new file renamed over the old one).
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki_.ok()) << pki_.Log();
    Install("server-one");
    config_ = dir_.Write("web.yml", kTlsConfig);
  }

  // Puts the certificate and key `name` in place, as a rotation does: written aside, renamed.
  void Install(const std::string& name) {
    Replace("tls.crt", pki_.Pem(name + ".crt"));
    Replace("tls.key", pki_.Pem(name + ".key"));
  }
  void Replace(const std::string& file, const std::string& content) {
    std::filesystem::rename(dir_.Write(file + ".new", content), dir_ / file);
  }

  // A watcher without a thread of its own unless the options ask for one: the test calls Refresh
  // where the thread would, so that what each step sees does not hang on the thread's timing.
  std::unique_ptr<Watcher> Start(Watcher::Options options = {.checkInterval = {}}) {
    errors::Result<std::unique_ptr<Watcher>> watcher = Watcher::Start(config_, options);
    EXPECT_TRUE(watcher.ok()) << watcher.error().message();
    return watcher.ok() ? std::move(watcher).value() : nullptr;
  }

  // The certificate a client sees on a connection made with `context`.
  std::string ServedName(const http::TlsContextPtr& context) {
    testing::Handshake h = testing::Shake(context, *testing::ClientTrusting(pki_));
    EXPECT_TRUE(h.ok()) << h.serverError << " / " << h.clientError;
    return h.peerName;
  }

  // The context the next connection gets once the watcher has looked at the files again.
  http::TlsContextPtr Context(Watcher& watcher) {
    watcher.Refresh();
    errors::Result<http::TlsContextPtr> context = watcher.TlsContext();
    EXPECT_TRUE(context.ok()) << context.error().message();
    return context.ok() ? context.value() : nullptr;
  }

  const testing::Pki& pki_ = testing::SharedPki();
  kestrix::testing::TempDir dir_;
  std::string config_;
  kestrix::testing::LogCapture log_;
};

TEST_F(WatcherTest, ABadFileStopsTheStart) {
  dir_.Write("web.yml", "tls_server_config:\n  cert_file: tls.crt\n");
  errors::Result<std::unique_ptr<Watcher>> watcher = Watcher::Start(config_);
  ASSERT_FALSE(watcher.ok());
  EXPECT_EQ(watcher.error().message(),
            config_ + ": line 2: tls_server_config: key_file is required");
}

TEST_F(WatcherTest, UnchangedFilesAreNotReadAgain) {
  std::unique_ptr<Watcher> watcher = Start();
  ASSERT_NE(watcher, nullptr);
  http::TlsContextPtr first = Context(*watcher);
  ASSERT_NE(first, nullptr);
  // The same context object: nothing was parsed or built for the second connection.
  EXPECT_EQ(Context(*watcher), first);
  EXPECT_EQ(watcher->TlsHook()().value(), first);
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(WatcherTest, ARotatedCertificateIsServedOnceTheFilesAreLookedAt) {
  std::unique_ptr<Watcher> watcher = Start();
  ASSERT_NE(watcher, nullptr);
  http::TlsContextPtr before = Context(*watcher);
  EXPECT_EQ(ServedName(before), "server-one");

  Install("server-two");
  // A connection takes what is in place and looks at no file.
  EXPECT_EQ(watcher->TlsContext().value(), before);
  http::TlsContextPtr after = Context(*watcher);
  EXPECT_NE(after, before);
  EXPECT_EQ(ServedName(after), "server-two");
  // A connection that began before the rotation keeps the context it was given.
  EXPECT_EQ(ServedName(before), "server-one");
  EXPECT_THAT(log_.At(logger::Level::kInfo), ElementsAre("Reloaded web config file " + config_));
}

TEST_F(WatcherTest, ABadEditKeepsTheLastGoodConfigurationUntilItIsMended) {
  std::unique_ptr<Watcher> watcher = Start();
  ASSERT_NE(watcher, nullptr);
  http::TlsContextPtr good = Context(*watcher);

  // Half a rotation: the new certificate is in place, its key not yet.
  Replace("tls.crt", pki_.Pem("server-two.crt"));
  EXPECT_EQ(Context(*watcher), good);
  EXPECT_EQ(Context(*watcher), good);
  std::vector<std::string> errors = log_.At(logger::Level::kError);
  ASSERT_EQ(errors.size(), 1u);  // once for the edit, not once per connection
  EXPECT_THAT(errors[0], HasSubstr("Failed to reload web config file, keeping the last good one: "
                                   "" +
                                   config_ + ": line 3: tls_server_config.key_file: "));
  EXPECT_THAT(errors[0], HasSubstr("the key does not match the certificate of"));

  Replace("tls.key", pki_.Pem("server-two.key"));
  http::TlsContextPtr mended = Context(*watcher);
  EXPECT_NE(mended, good);
  EXPECT_EQ(ServedName(mended), "server-two");
}

TEST_F(WatcherTest, ABrokenFileKeepsUsersAndHeadersToo) {
  std::string hash = testing::BcryptHash("pw");
  dir_.Write("web.yml", fmt::format("{}basic_auth_users:\n  alice: {}\n", kTlsConfig, hash));
  std::unique_ptr<Watcher> watcher = Start();
  ASSERT_NE(watcher, nullptr);
  std::shared_ptr<const Users> users = watcher->CurrentUsers();
  ASSERT_EQ(users->size(), 1u);

  dir_.Write("web.yml", fmt::format("{}basic_auth_users:\n  bob: {}\n", kTlsConfig, hash));
  watcher->Refresh();
  EXPECT_EQ(watcher->CurrentUsers()->count("bob"), 1u);
  EXPECT_EQ(users->count("alice"), 1u);  // what a request holds stays as it was

  dir_.Write("web.yml", "basic_auth_users: [\n");
  watcher->Refresh();
  EXPECT_EQ(watcher->CurrentUsers()->count("bob"), 1u);
  EXPECT_NE(watcher->Current()->tls, nullptr);
  EXPECT_THAT(log_.At(logger::Level::kError), ElementsAre(HasSubstr(config_ + ": yaml: line ")));

  dir_.Write("web.yml", std::string(kTlsConfig) +
                            "http_server_config:\n  headers:\n    X-Frame-Options: deny\n");
  watcher->Refresh();
  EXPECT_TRUE(watcher->CurrentUsers()->empty());
  EXPECT_THAT(*watcher->CurrentHeaders(),
              ElementsAre(std::pair<std::string, std::string>("X-Frame-Options", "deny")));
}

TEST_F(WatcherTest, AddingOrRemovingTlsTakesARestart) {
  std::unique_ptr<Watcher> tls = Start();
  ASSERT_NE(tls, nullptr);
  dir_.Write("web.yml", "# TLS commented out\n");
  EXPECT_NE(Context(*tls), nullptr);
  EXPECT_THAT(log_.At(logger::Level::kError),
              ElementsAre(HasSubstr(config_ + ": tls_server_config was removed; switching between "
                                              "plain HTTP and TLS takes a restart")));

  log_.Clear();
  std::unique_ptr<Watcher> plain = Start();
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(Context(*plain), nullptr);
  dir_.Write("web.yml", kTlsConfig);
  EXPECT_EQ(Context(*plain), nullptr);
  EXPECT_THAT(log_.At(logger::Level::kError),
              ElementsAre(HasSubstr("tls_server_config was added; switching between plain HTTP "
                                    "and TLS takes a restart")));
}

// A clock the test moves by hand, for the logging interval.
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
};

TEST_F(WatcherTest, FailuresAreLoggedAtMostOncePerInterval) {
  auto clock = std::make_shared<ManualClock>();
  std::unique_ptr<Watcher> watcher = Start({.errorLogInterval = std::chrono::minutes(1),
                                            .clock = [clock] { return clock->now; },
                                            .checkInterval = {}});
  ASSERT_NE(watcher, nullptr);

  dir_.Write("web.yml", "first: bad\n");
  watcher->Refresh();
  dir_.Write("web.yml", "second: bad\n");
  watcher->Refresh();
  dir_.Write("web.yml", "third: bad\n");
  watcher->Refresh();
  EXPECT_THAT(log_.At(logger::Level::kError),
              ElementsAre(HasSubstr("line 1: unknown key \"first\"")));

  // The latest failure held back is logged once the interval has passed, by the next
  // connection, even though the files have not changed since.
  clock->now += std::chrono::minutes(1);
  watcher->Refresh();
  watcher->Refresh();
  EXPECT_THAT(log_.At(logger::Level::kError),
              ElementsAre(HasSubstr("line 1: unknown key \"first\""),
                          HasSubstr("line 1: unknown key \"third\" (1 earlier failures not "
                                    "logged)")));
}

TEST_F(WatcherTest, AMendedFileForgetsTheFailureHeldBack) {
  auto clock = std::make_shared<ManualClock>();
  std::unique_ptr<Watcher> watcher = Start({.errorLogInterval = std::chrono::minutes(1),
                                            .clock = [clock] { return clock->now; },
                                            .checkInterval = {}});
  ASSERT_NE(watcher, nullptr);
  dir_.Write("web.yml", "first: bad\n");
  watcher->Refresh();
  dir_.Write("web.yml", "second: bad\n");
  watcher->Refresh();
  dir_.Write("web.yml", kTlsConfig);
  watcher->Refresh();
  clock->now += std::chrono::minutes(2);
  watcher->Refresh();
  EXPECT_THAT(log_.At(logger::Level::kError),
              ElementsAre(HasSubstr("line 1: unknown key \"first\"")));
}

TEST_F(WatcherTest, ConnectionsFromManyThreadsDuringRotationsAlwaysGetAContext) {
  // The watcher's own thread looks at the files as often as it can, while connections come in.
  std::unique_ptr<Watcher> watcher = Start({.checkInterval = std::chrono::milliseconds(1)});
  ASSERT_NE(watcher, nullptr);
  constexpr int kThreads = 4;
  constexpr int kRotations = 20;
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::vector<std::thread> connections;
  for (int t = 0; t < kThreads; ++t) {
    connections.emplace_back([&] {
      while (!done.load()) {
        errors::Result<http::TlsContextPtr> context = watcher->TlsContext();
        if (!context.ok() || context.value() == nullptr) ++missing;
        (void)watcher->CurrentUsers();
      }
    });
  }
  for (int i = 0; i < kRotations; ++i) Install(i % 2 == 0 ? "server-two" : "server-one");
  done = true;
  for (std::thread& t : connections) t.join();
  EXPECT_EQ(missing.load(), 0);
  // Once the rotations are over, the last certificate installed is the one served.
  EXPECT_EQ(ServedName(Context(*watcher)), "server-one");
}

TEST_F(WatcherTest, TheWatchersThreadTakesUpAnEditByItself) {
  std::unique_ptr<Watcher> watcher = Start({.checkInterval = std::chrono::milliseconds(10)});
  ASSERT_NE(watcher, nullptr);
  http::TlsContextPtr before = watcher->TlsContext().value();
  Install("server-two");
  ASSERT_TRUE(kestrix::testing::WaitUntil(std::chrono::seconds(10),
                                          [&] { return watcher->TlsContext().value() != before; }));
  EXPECT_EQ(ServedName(watcher->TlsContext().value()), "server-two");
  EXPECT_THAT(log_.At(logger::Level::kInfo), ElementsAre("Reloaded web config file " + config_));
  watcher.reset();  // stops and joins the thread
}

// What an edit may put where a file was, that must never hold the thread reading it, and what the
// log then says.
struct Unreadable {
  const char* name;
  const char* file;  // replaced: "web.yml", "tls.crt" or "tls.key"
  void (*put)(const std::string& path);
  std::string why;
};

void PutFifo(const std::string& path) {
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}

void PutDeviceLink(const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::create_symlink("/dev/zero", path);
}

void PutLargeFile(const std::string& path) {
  std::filesystem::resize_file(path, kMaxFileBytes + 1);
}

TEST_F(WatcherTest, ANamedPipeADeviceOrAHugeFileKeepsTheLastGoodConfiguration) {
  const Unreadable cases[] = {
      {"a named pipe as web.yml", "web.yml", PutFifo, "is a named pipe, not a regular file"},
      {"a named pipe as the certificate", "tls.crt", PutFifo,
       "is a named pipe, not a regular file"},
      {"a named pipe as the key", "tls.key", PutFifo, "is a named pipe, not a regular file"},
      {"/dev/zero as web.yml", "web.yml", PutDeviceLink,
       "is a character device, not a regular file"},
      {"a web.yml over the size limit", "web.yml", PutLargeFile,
       fmt::format("larger than {} bytes", kMaxFileBytes)},
  };
  for (const Unreadable& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    config_ = dir_.Write("web.yml", kTlsConfig);
    Install("server-one");
    std::unique_ptr<Watcher> watcher = Start();
    ASSERT_NE(watcher, nullptr);
    http::TlsContextPtr good = Context(*watcher);

    const std::string path = dir_ / c.file;
    c.put(path);
    EXPECT_EQ(Context(*watcher), good);  // would not return if the read waited on the pipe
    EXPECT_EQ(ServedName(good), "server-one");
    EXPECT_THAT(log_.At(logger::Level::kError),
                ElementsAre(AllOf(HasSubstr("keeping the last good one: "), HasSubstr(path),
                                  HasSubstr(c.why))));

    // The real files back in their places are taken up.
    std::filesystem::remove(path);
    dir_.Write("web.yml", kTlsConfig);
    Install("server-two");
    EXPECT_EQ(ServedName(Context(*watcher)), "server-two");
  }
}

}  // namespace
}  // namespace kestrix::webconfig
