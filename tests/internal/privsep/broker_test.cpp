// The privileged side as a compromised serving side would find it: every request that names a
// file, a script, a child or a signal the configuration does not give is refused, and a stream
// that is not the protocol ends the serving side, not the privileged one.
#include "internal/privsep/broker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "support/temp_dir.hpp"

namespace kestrix::privsep {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "a.bt", "interval:s:1 { @a = count(); }\n");
    WriteFile(dir_ / "other.bt", "interval:s:1 { @b = count(); }\n");
    WriteFile(dir_ / "kestrix.yaml", "log:\n  log_path: " + dir_ / "logs/k.log" +
                                         "\nscript_path: " + dir_ / "a.bt" + "\n");
    // The serving side stands in as a process that only waits.
    errors::Result<pid_t> server =
        sys::Spawn({.path = "/bin/sleep", .args = {"sleep", "60"}, .stdoutFd = 1, .stderrFd = 2});
    ASSERT_TRUE(server.ok());
    server_ = server.value();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ours_.reset(pair[0]);
    sigset_t none;
    sigemptyset(&none);
    broker_ = std::make_unique<Broker>(
        Broker::Settings{.socket = sys::UniqueFd(pair[1]),
                         .server = server_,
                         .serverEnded = sys::UniqueFd(sys::PidFd(server_)),
                         .signals = sys::UniqueFd(::signalfd(-1, &none, SFD_CLOEXEC)),
                         .configPath = dir_ / "kestrix.yaml",
                         .webConfigPath = "",
                         .options = {},
                         .holdStats = false});
    runner_ = std::thread([this] { ended_ = broker_->Run(); });
  }

  void TearDown() override {
    if (server_ > 0) (void)::kill(server_, SIGKILL);
    if (runner_.joinable()) runner_.join();
  }

  struct Reply {
    Outcome outcome;
    std::string body;
    size_t fds = 0;
  };
  Reply Ask(const Request& request, const std::vector<int>& fds = {}) {
    EXPECT_FALSE(SendFrame(ours_.get(), {.call = ++call_, .kind = request.kind},
                           EncodeRequest(request), fds));
    errors::Result<Frame> frame = ReceiveFrame(ours_.get());
    EXPECT_TRUE(frame.ok());
    if (!frame.ok()) return {};
    EXPECT_EQ(frame.value().header.call, call_);
    Reply reply;
    FieldReader in(frame.value().payload);
    EXPECT_TRUE(DecodeOutcome(in, reply.outcome));
    reply.body = frame.value().payload.substr(frame.value().payload.size() - in.Rest());
    reply.fds = frame.value().fds.size();
    return reply;
  }
  // The errno of an answer that is one.
  static uint32_t ErrnoOf(const Reply& reply) {
    FieldReader in(reply.body);
    uint32_t err = 0;
    EXPECT_TRUE(in.U32(err));
    return err;
  }

  TempDir dir_;
  pid_t server_ = -1;
  sys::UniqueFd ours_;
  std::unique_ptr<Broker> broker_;
  std::thread runner_;
  Broker::Ended ended_;
  uint32_t call_ = 0;
};

TEST_F(BrokerTest, GivesWhatTheConfigurationNamesAndNothingElse) {
  EXPECT_FALSE(
      Ask({.kind = kRead, .path = dir_ / "kestrix.yaml", .maxBytes = 1 << 20}).outcome.error);
  EXPECT_FALSE(Ask({.kind = kRead, .path = dir_ / "a.bt", .maxBytes = 1 << 20}).outcome.error);
  for (const std::string& path : {std::string("/etc/shadow"), dir_ / "other.bt",
                                  dir_ / "logs/k.log", dir_ / "a.bt/../other.bt"}) {
    Reply r = Ask({.kind = kRead, .path = path, .maxBytes = 1 << 20});
    EXPECT_TRUE(r.outcome.error) << path;
    EXPECT_EQ(r.outcome.systemError, EACCES) << path;
  }
  // The log opens for writing, its folders are made; the configuration never opens for writing.
  EXPECT_EQ(ErrnoOf(Ask({.kind = kMakeDir, .path = dir_ / "logs", .mode = 0755})), 0u);
  Reply log = Ask({.kind = kOpen,
                   .path = dir_ / "logs/k.log",
                   .flags = O_RDWR | O_CREAT | O_TRUNC,
                   .fileKinds = 1,
                   .mode = 0644});
  EXPECT_FALSE(log.outcome.error) << log.outcome.error.message();
  EXPECT_EQ(log.fds, 1u);
  for (const Request& r :
       {Request{.kind = kOpen, .path = dir_ / "kestrix.yaml", .flags = O_WRONLY, .fileKinds = 1},
        Request{.kind = kOpen,
        .path = dir_ / "logs/k.log",
        .flags = O_RDWR | O_DIRECTORY,
        .fileKinds = 1},
        Request{.kind = kOpen, .path = "/etc/passwd", .flags = O_RDONLY, .fileKinds = 1}}) {
    EXPECT_TRUE(Ask(r).outcome.error) << r.path;
  }
  EXPECT_EQ(ErrnoOf(Ask({.kind = kRename, .path = dir_ / "logs/k.log", .to = "/etc/passwd"})),
            static_cast<uint32_t>(EACCES));
  EXPECT_EQ(ErrnoOf(Ask({.kind = kRemove, .path = dir_ / "kestrix.yaml"})),
            static_cast<uint32_t>(EACCES));
  EXPECT_EQ(ErrnoOf(Ask({.kind = kMakeDir, .path = "/etc/kestrix-evil", .mode = 0777})),
            static_cast<uint32_t>(EACCES));
  EXPECT_EQ(ErrnoOf(Ask({.kind = kStat, .path = "/etc/shadow"})), static_cast<uint32_t>(EACCES));
  EXPECT_TRUE(fs::exists(dir_ / "kestrix.yaml"));
}

TEST_F(BrokerTest, ABadEditOfTheConfigurationKeepsWhatServes) {
  WriteFile(dir_ / "kestrix.yaml", "script_path: [unclosed\n");
  // The serving side reads the configuration again, as a reload does: the edit is refused there,
  // and here the scripts that serve stay readable.
  EXPECT_FALSE(
      Ask({.kind = kRead, .path = dir_ / "kestrix.yaml", .maxBytes = 1 << 20}).outcome.error);
  EXPECT_FALSE(Ask({.kind = kRead, .path = dir_ / "a.bt", .maxBytes = 1 << 20}).outcome.error);
  // A good edit moves them.
  WriteFile(dir_ / "kestrix.yaml", "script_path: " + dir_ / "other.bt" + "\n");
  EXPECT_FALSE(
      Ask({.kind = kRead, .path = dir_ / "kestrix.yaml", .maxBytes = 1 << 20}).outcome.error);
  EXPECT_FALSE(Ask({.kind = kRead, .path = dir_ / "other.bt", .maxBytes = 1 << 20}).outcome.error);
  EXPECT_TRUE(Ask({.kind = kRead, .path = dir_ / "a.bt", .maxBytes = 1 << 20}).outcome.error);
}

TEST_F(BrokerTest, RunsNothingItWasNotGiven) {
  // Scripts the configuration does not name, names that would be code in the copy.
  EXPECT_TRUE(Ask({.kind = kPrepare, .path = dir_ / "other.bt", .names = {"b"}}).outcome.error);
  Reply code = Ask({.kind = kPrepare, .path = dir_ / "a.bt", .names = {"a); system(\"id\""}});
  EXPECT_TRUE(code.outcome.error);
  EXPECT_EQ(code.outcome.error.code(), errors::Code::kInvalid);
  // Children and copies it never made, processes that are not its children, other signals.
  EXPECT_TRUE(Ask({.kind = kSpawn, .number = 77}).outcome.error);
  EXPECT_TRUE(Ask({.kind = kSignal, .number = 77, .signo = SIGTERM}).outcome.error);
  EXPECT_TRUE(Ask({.kind = kReap, .number = 77}).outcome.error);
  EXPECT_TRUE(Ask({.kind = kReadBpf, .pid = 1}).outcome.error);
  EXPECT_TRUE(Ask({.kind = kReadBpf, .pid = server_}).outcome.error);
  EXPECT_EQ(::kill(server_, 0), 0) << "the stand-in for the serving side was signalled";
}

TEST_F(BrokerTest, AStreamThatIsNotTheProtocolEndsTheServingSide) {
  // An unknown kind is refused and the broker goes on answering.
  Fields junk;
  junk.U32(1);
  ASSERT_FALSE(SendFrame(ours_.get(), {.call = 1, .kind = 99}, junk.bytes, {}));
  errors::Result<Frame> refused = ReceiveFrame(ours_.get());
  ASSERT_TRUE(refused.ok());
  FieldReader in(refused.value().payload);
  Outcome outcome;
  ASSERT_TRUE(DecodeOutcome(in, outcome));
  EXPECT_EQ(outcome.error.code(), errors::Code::kInvalid);
  EXPECT_FALSE(Ask({.kind = kRead, .path = dir_ / "a.bt", .maxBytes = 1 << 20}).outcome.error);
  // A header that cannot be: the serving side is ended (SIGTERM), and the broker returns.
  const char bad[12] = {'\xff', '\xff', '\xff', '\xff', 0, 0, 0, 0, 1, 0, 0, 0};
  ASSERT_EQ(::write(ours_.get(), bad, sizeof bad), static_cast<ssize_t>(sizeof bad));
  runner_.join();
  EXPECT_EQ(ended_.signal, SIGTERM);
  server_ = -1;
}

}  // namespace
}  // namespace kestrix::privsep
