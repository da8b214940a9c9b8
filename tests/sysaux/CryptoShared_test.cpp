// Calls that share a file: many encryptions of one file in place at once,
// through two paths and from two processes; one call's output that is
// another's input, also crossed and across processes; outputs that are FIFOs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto.h"
#include "testutil.h"

namespace {

const char kPassword[] = "layer on layer";

using testutil::patterned;
using testutil::writeFile;

// One layer of the salted AES-256-CBC format taken off; false when the bytes
// are not such a file under kPassword.
bool decryptLayer(const std::string& in, std::string* out) {
  if (in.size() < 32 || in.compare(0, 8, "Salted__") != 0 || (in.size() - 16) % 16 != 0) {
    return false;
  }
  const unsigned char* salt = reinterpret_cast<const unsigned char*>(in.data() + 8);
  unsigned char key[EVP_MAX_KEY_LENGTH];
  unsigned char iv[EVP_MAX_IV_LENGTH];
  const EVP_CIPHER* cipher = EVP_aes_256_cbc();
  if (EVP_BytesToKey(cipher, EVP_md5(), salt, reinterpret_cast<const unsigned char*>(kPassword),
                     static_cast<int>(strlen(kPassword)), 1, key, iv) == 0) {
    return false;
  }
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                  EVP_CIPHER_CTX_free);
  std::vector<unsigned char> plain(in.size());
  int n = 0, last = 0;
  const unsigned char* body = reinterpret_cast<const unsigned char*>(in.data() + 16);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key, iv) == 0 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &n, body, static_cast<int>(in.size() - 16)) == 0 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &last) == 0) {
    return false;
  }
  out->assign(reinterpret_cast<const char*>(plain.data()), static_cast<size_t>(n + last));
  return true;
}

// Takes off layers layers; the text of the first failure, or "" when they all
// came off and left original.
std::string peel(std::string data, int layers, const std::string& original) {
  for (int i = 0; i < layers; i++) {
    std::string inner;
    if (!decryptLayer(data, &inner)) return "layer " + std::to_string(i + 1) + " does not decrypt";
    data.swap(inner);
  }
  if (data != original) return "the innermost layer is not the original";
  return "";
}

// Encrypts path in place count times; the number of calls that succeeded.
int encryptInPlace(const std::string& path, int count, unsigned seed) {
  int done = 0;
  for (int i = 0; i < count; i++) {
    unsigned char salt[8];
    for (int b = 0; b < 8; b++) salt[b] = static_cast<unsigned char>(seed * 31 + i * 7 + b);
    if (EncryptAes256Cbc(path.c_str(), path.c_str(), kPassword, salt)) done++;
  }
  return done;
}

class CryptoShared : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    file = dir.file("file");
    writeFile(file, original);
    // A second path to the same file: a hard link, and a symbolic link to that.
    ASSERT_EQ(0, link(file.c_str(), dir.file("hard").c_str()));
    ASSERT_EQ(0, symlink("hard", dir.file("soft").c_str()));
    paths = {file, dir.file("soft")};
  }

  testutil::TempDir dir;
  const std::string original = patterned(200000, 5);
  std::string file;
  std::vector<std::string> paths;
};

// Every call that succeeds adds one whole layer: none reads another's
// half-written file, none is lost.
TEST_F(CryptoShared, ThreadsInPlaceThroughTwoPathsAddOneLayerEach) {
  const int kThreads = 6, kCalls = 5;
  std::vector<std::future<int>> calls;
  std::atomic<bool> go(false);
  for (int t = 0; t < kThreads; t++) {
    const std::string path = paths[t % paths.size()];
    calls.push_back(std::async(std::launch::async, [&go, path, t] {
      while (!go) std::this_thread::yield();
      return encryptInPlace(path, kCalls, static_cast<unsigned>(t));
    }));
  }
  go = true;
  int layers = 0;
  for (auto& c : calls) layers += c.get();
  EXPECT_EQ(kThreads * kCalls, layers) << "calls that failed";
  EXPECT_EQ("", peel(testutil::readFile(file), layers, original));
}

// The same from two processes, one through each path.
TEST_F(CryptoShared, ProcessesInPlaceAddOneLayerEach) {
  const int kCalls = 15;
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(encryptInPlace(paths[1], kCalls, 1000));
  const int mine = encryptInPlace(paths[0], kCalls, 2000);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  const int theirs = WEXITSTATUS(status);
  EXPECT_EQ(kCalls, mine);
  EXPECT_EQ(kCalls, theirs);
  EXPECT_EQ("", peel(testutil::readFile(file), mine + theirs, original));
}

// ---- an output that is another call's input -------------------------------

bool encryptFile(const std::string& in, const std::string& out, unsigned char tag) {
  unsigned char salt[8] = {tag, 2, 3, 4, 5, 6, 7, 8};
  return EncryptAes256Cbc(in.c_str(), out.c_str(), kPassword, salt);
}

// Runs the calls on threads of their own, released together; whether each
// returned true, or nothing when one had not returned within a minute (the
// calls wait for each other).
std::vector<bool> together(const std::vector<std::function<bool()>>& calls) {
  std::atomic<bool> go(false);
  std::vector<std::future<bool>> running;
  for (const auto& call : calls) {
    running.push_back(std::async(std::launch::async, [&go, call] {
      while (!go) std::this_thread::yield();
      return call();
    }));
  }
  go = true;
  std::vector<bool> results;
  for (auto& r : running) {
    if (r.wait_for(std::chrono::minutes(1)) != std::future_status::ready) return {};
    results.push_back(r.get());
  }
  return results;
}

// Whether data is original under one layer or under two.
bool layersOver(const std::string& data, const std::string& original) {
  return peel(data, 1, original).empty() || peel(data, 2, original).empty();
}

struct Meeting {
  const char* name;
  size_t size;
  int trials;
};

void PrintTo(const Meeting& m, std::ostream* os) { *os << m.name; }

const Meeting kMeetings[] = {
    {"Small", 4096, 300},
    {"Large", 1000000, 20},
};

class CryptoMeet : public ::testing::TestWithParam<Meeting> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    f = dir.file("f");
    g = dir.file("g");
  }

  // F holds f's original, G g's, before a trial.
  void fresh(const std::string& fData, const std::string& gData) {
    writeFile(f, fData);
    writeFile(g, gData);
  }

  testutil::TempDir dir;
  std::string f;
  std::string g;
};

// A encrypts F into G while B encrypts G in place: whichever goes first, the
// other sees its whole result. G holds F under two layers (A, then B), or
// under one (B, then A over B's output); never B's layer over an emptied G.
TEST_P(CryptoMeet, OutputThatIsAnotherCallsInputIsNotLost) {
  const Meeting& m = GetParam();
  const std::string fData = patterned(m.size, 11);
  for (int trial = 0; trial < m.trials; ++trial) {
    fresh(fData, patterned(m.size / 2, 12));
    const std::vector<bool> ok = together({[this] { return encryptFile(f, g, 1); },
                                           [this] { return encryptFile(g, g, 2); }});
    ASSERT_EQ(std::vector<bool>({true, true}), ok) << "trial " << trial;
    ASSERT_TRUE(layersOver(testutil::readFile(g), fData)) << "trial " << trial << ": F lost";
    ASSERT_EQ(fData, testutil::readFile(f)) << "trial " << trial;
  }
}

// F into G while G into F: both finish, in one order or the other.
TEST_P(CryptoMeet, CrossedPairFinishes) {
  const Meeting& m = GetParam();
  const std::string fData = patterned(m.size, 21);
  const std::string gData = patterned(m.size, 22);
  for (int trial = 0; trial < m.trials; ++trial) {
    fresh(fData, gData);
    const std::vector<bool> ok = together({[this] { return encryptFile(f, g, 1); },
                                           [this] { return encryptFile(g, f, 2); }});
    ASSERT_EQ(std::vector<bool>({true, true}), ok) << "trial " << trial << " (no results: the calls hung)";
    const std::string fNow = testutil::readFile(f);
    const std::string gNow = testutil::readFile(g);
    const bool fFirst = peel(gNow, 1, fData).empty() && peel(fNow, 2, fData).empty();
    const bool gFirst = peel(fNow, 1, gData).empty() && peel(gNow, 2, gData).empty();
    ASSERT_TRUE(fFirst || gFirst) << "trial " << trial;
  }
}

// The first pair again with B in another process.
TEST_P(CryptoMeet, OutputThatIsAnotherProcesssInputIsNotLost) {
  const Meeting& m = GetParam();
  const std::string fData = patterned(m.size, 31);
  const int trials = std::min(m.trials, 50);
  for (int trial = 0; trial < trials; ++trial) {
    fresh(fData, patterned(m.size / 2, 32));
    int go[2];
    ASSERT_EQ(0, pipe(go));
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char c;
      const bool read1 = read(go[0], &c, 1) == 1;
      _exit(read1 && encryptFile(g, g, 2) ? 0 : 1);
    }
    close(go[0]);
    const bool released = write(go[1], "x", 1) == 1;
    const bool mine = encryptFile(f, g, 1);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(released);
    ASSERT_TRUE(mine) << "trial " << trial;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "trial " << trial;
    ASSERT_TRUE(layersOver(testutil::readFile(g), fData)) << "trial " << trial << ": F lost";
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, CryptoMeet, ::testing::ValuesIn(kMeetings),
                         [](const ::testing::TestParamInfo<Meeting>& info) {
                           return std::string(info.param.name);
                         });

// The result of one call into a FIFO, and whether it came back within 20 s;
// a call still waiting is released by a reader of the test's own.
struct FifoCall {
  bool returned;
  bool result;
};

FifoCall encryptIntoFifo(const std::string& input, const std::string& fifo) {
  std::future<bool> call = std::async(std::launch::async, [&] {
    unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    return EncryptAes256Cbc(input.c_str(), fifo.c_str(), kPassword, salt);
  });
  FifoCall c;
  c.returned = call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!c.returned) {
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    char buf[4096];
    while (call.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      if (reader >= 0) (void)read(reader, buf, sizeof(buf));
    }
    if (reader >= 0) close(reader);
  }
  c.result = call.get();
  return c;
}

TEST_F(CryptoShared, FifoOutputRefusedWithoutWaiting) {
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));

  FifoCall alone = encryptIntoFifo(file, fifo);
  EXPECT_TRUE(alone.returned) << "the call waited for a reader";
  EXPECT_FALSE(alone.result);

  // With a reader waiting the FIFO is refused all the same: it gets nothing.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  FifoCall withReader = encryptIntoFifo(file, fifo);
  EXPECT_TRUE(withReader.returned);
  EXPECT_FALSE(withReader.result);
  char buf[64];
  EXPECT_EQ(0, ::read(reader, buf, sizeof(buf))) << "bytes reached the FIFO";
  close(reader);

  struct stat st;
  ASSERT_EQ(0, lstat(fifo.c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(original, testutil::readFile(file)) << "the input changed";
}

}  // namespace
