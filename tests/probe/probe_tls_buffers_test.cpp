// What a TLS probe keeps from OpenSSL while it waits on a server. Thousands
// of probes may wait at once (a slow greeting, a slow reply), so a waiting
// probe must not hold a record-sized buffer (about 16 KB) it is not using.
//
// OpenSSL's allocations are counted through its memory hooks, which must be
// set before OpenSSL allocates anything: hence a test binary of its own.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <csignal>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fixtures/certs.h"
#include "fixtures/scripted_smtp_server.h"
#include "probe_test_support.h"

namespace mailgauge::probe {
namespace {

// A buffer this large holds a whole TLS record: OpenSSL's record buffers
// and its handshake message buffer.
constexpr std::size_t kRecordSized = 16 * 1024;

// Record-sized blocks allocated on the probe's thread and not yet freed
// (the scripted server runs OpenSSL in this process too, on its own thread).
std::atomic<long> record_sized_live{0};
thread_local bool probe_thread = false;

// Each block carries a header in front of it: its size, and whether it is
// counted, so that a free on any thread knows both.
struct Header {
  std::size_t size;
  bool counted;
};
constexpr std::size_t kHeader = alignof(std::max_align_t);
static_assert(sizeof(Header) <= kHeader);

void* Allocate(std::size_t size, const char*, int) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  const Header header{size, probe_thread && size >= kRecordSized};
  std::memcpy(block, &header, sizeof header);
  if (header.counted) ++record_sized_live;
  return block + kHeader;
}

void Free(void* pointer, const char*, int) {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kHeader;
  Header header{};
  std::memcpy(&header, block, sizeof header);
  if (header.counted) --record_sized_live;
  std::free(block);
}

void* Reallocate(void* pointer, std::size_t size, const char* file, int line) {
  if (pointer == nullptr) return Allocate(size, file, line);
  auto* block = static_cast<unsigned char*>(pointer) - kHeader;
  Header header{};
  std::memcpy(&header, block, sizeof header);
  const std::size_t old_size = header.size;
  void* moved = Allocate(size, file, line);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, pointer, old_size < size ? old_size : size);
  Free(pointer, file, line);
  return moved;
}

const bool kHooked = CRYPTO_set_mem_functions(Allocate, Reallocate, Free) == 1;

class TlsBuffersTest : public ProbeTestBase {
 protected:
  void SetUp() override {
    // The scripted server writes through OpenSSL's own socket BIO, which
    // may write to a connection the probe has already closed.
    std::signal(SIGPIPE, SIG_IGN);
    ProbeTestBase::SetUp();
  }
};

TEST_F(TlsBuffersTest, AProbeWaitingInsideTlsHoldsNoRecordSizedBuffer) {
  ASSERT_TRUE(kHooked) << "OpenSSL allocated before its memory hooks were set";
  auto certs = testing::MakeSelfSigned(dir_.path(), "scripted");
  ASSERT_TRUE(certs.ok());
  testing::ScriptedSmtpServer::Options options;
  options.replies["EHLO"] = "250-scripted.test\r\n250-STARTTLS\r\n250 8BITMIME\r\n";
  options.replies["EHLO#2"] = "";  // silent once inside TLS
  options.cert_file = certs->cert_file;
  options.key_file = certs->key_file;
  testing::ScriptedSmtpServer server(options);
  config::SMTPProbe settings = Settings("starttls");
  settings.tls_config.insecure_skip_verify = true;

  std::thread probe([&] {
    probe_thread = true;
    Probe(server.Target(), settings, 4s);
  });
  // Wait for the EHLO sent inside TLS; by then the server has also sent its
  // session tickets, which the probe reads while it waits for the reply.
  const Clock::time_point give_up = Clock::now() + 3s;
  auto ehlos = [&] {
    const auto commands = server.Commands();
    return std::count(commands.begin(), commands.end(), "EHLO probe.test");
  };
  while (ehlos() < 2 && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  const long waiting = record_sized_live.load();
  probe.join();

  EXPECT_EQ(ehlos(), 2);
  EXPECT_EQ(waiting, 0) << "record-sized OpenSSL buffers held while the probe waits";
  EXPECT_EQ(Messages().back().rfind("MAIL FROM failed: ", 0), 0u) << Messages().back();
}

}  // namespace
}  // namespace mailgauge::probe
