#include "crypto.h"

#include <errno.h>
#include <fcntl.h>
#include <jni.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bcore.h"
#include "jniutils.h"

namespace {

const long kMaxInputSize = 0xFFFFF;  // 1,048,575 bytes
const size_t kSaltSize = 8;
const size_t kHeaderSize = 16;  // "Salted__" and the salt
// Tries of a call whose output changed identity under it before it wrote.
const int kAttempts = 8;
// Links followed to find the file that creating an output makes.
const int kLinkHops = 8;

typedef std::unique_ptr<FILE, int (*)(FILE*)> FilePtr;
typedef std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> CipherCtxPtr;

// Where a file lives: equal ids name the same file (known only for disk files).
struct FileId {
  unsigned long long volume = 0;
  unsigned long long index = 0;
  bool known = false;
};

bool sameFile(const FileId& a, const FileId& b) {
  return a.known && b.known && a.volume == b.volume && a.index == b.index;
}

// What the platform shims tell about an open file.
struct FileKind {
  FileId id;
  bool regular = false;
  bool pipe = false;  // a FIFO or a socket: not a file to write an encryption into
};

// Platform shims of the file steps.
#ifdef _WIN32

FILE* openInputFile(const char* path) { return fopen(path, "rb"); }
bool describe(int fd, FileKind* kind) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  const DWORD type = GetFileType(h);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return false;
  kind->regular = type == FILE_TYPE_DISK;
  kind->pipe = type == FILE_TYPE_PIPE;
  if (!kind->regular) return true;  // a device such as NUL has no file id
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  kind->id.volume = info.dwVolumeSerialNumber;
  kind->id.index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  kind->id.known = true;
  return true;
}
int openOutput(const char* path) { return _open(path, _O_WRONLY | _O_BINARY | _O_NOINHERIT); }
int createOutput(const char* path) {
  return _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
}
bool blockingAgain(int) { return true; }
std::string linkTarget(const std::string&) { return ""; }
bool idOfPath(const char* path, FileId* id) {
  const int fd = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return false;
  FileKind kind;
  const bool known = describe(fd, &kind);
  _close(fd);
  *id = kind.id;
  return known;
}
// Locks taken by LockFileEx are mandatory: the in-place write through a second
// handle would fail. Calls of this process still take turns (FileTurns).
void lockFile(int) {}
bool lockFileNow(int) { return true; }
void unlockFile(int) {}
ssize_t writeSome(int fd, const unsigned char* p, size_t len) {
  return _write(fd, p, static_cast<unsigned>(len));
}
bool rewindFile(int fd) { return _lseek(fd, 0, SEEK_SET) == 0; }
bool truncateFile(int fd, size_t size) { return _chsize_s(fd, static_cast<__int64>(size)) == 0; }
bool closeFile(int fd) { return _close(fd) == 0; }
int dupFile(int fd) { return _dup(fd); }

#else

// Non-blocking, so that a FIFO put in place after the check cannot hold the caller.
FILE* openInputFile(const char* path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "rb");
  if (f == nullptr) close(fd);
  return f;
}
bool describe(int fd, FileKind* kind) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  kind->regular = S_ISREG(st.st_mode);
  kind->pipe = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
  kind->id.volume = static_cast<unsigned long long>(st.st_dev);
  kind->id.index = static_cast<unsigned long long>(st.st_ino);
  kind->id.known = true;
  return true;
}
// Non-blocking, so that a FIFO without a reader fails at once instead of
// holding the caller; the output is then refused as a pipe, or made blocking
// again for the writes. Only createOutput makes a file, and only a new one.
int openOutput(const char* path) { return open(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK); }
int createOutput(const char* path) {
  return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0666);
}
bool idOfPath(const char* path, FileId* id) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  id->volume = static_cast<unsigned long long>(st.st_dev);
  id->index = static_cast<unsigned long long>(st.st_ino);
  id->known = true;
  return true;
}
// What a symbolic link names; "" when path is no link.
std::string linkTarget(const std::string& path) {
  char target[4096];
  const ssize_t n = readlink(path.c_str(), target, sizeof(target));
  if (n <= 0 || static_cast<size_t>(n) == sizeof(target)) return "";
  return std::string(target, static_cast<size_t>(n));
}
bool blockingAgain(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}
// An advisory lock on the whole file, for calls of other processes. flock,
// not fcntl: its lock belongs to the open file, not to the process, so
// closing the output descriptor of the same file does not drop it. On a file
// system without locks the in-process turn is all there is.
void lockFile(int fd) {
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}
// The lock of a file this call has just made; false when another process
// took it first (it found the file in the moment between make and lock).
bool lockFileNow(int fd) {
  int rc;
  while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return rc == 0 || errno != EWOULDBLOCK;
}
void unlockFile(int fd) { flock(fd, LOCK_UN); }
ssize_t writeSome(int fd, const unsigned char* p, size_t len) { return write(fd, p, len); }
bool rewindFile(int fd) { return lseek(fd, 0, SEEK_SET) == 0; }
bool truncateFile(int fd, size_t size) { return ftruncate(fd, static_cast<off_t>(size)) == 0; }
bool closeFile(int fd) { return close(fd) == 0; }
int dupFile(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

#endif  // _WIN32

// Opens the input; false when it is not a regular file or cannot be opened.
bool openInput(const char* path, FilePtr* f, FileId* id) {
  // Checked before the open: opening a FIFO or a device could block or act on it.
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  f->reset(openInputFile(path));
  if (!*f) return false;
  FileKind kind;
  if (!describe(fileno(f->get()), &kind) || !kind.regular) return false;
  *id = kind.id;
  return true;
}

// Reads the whole file; false when it cannot be sized, is larger than the
// limit, or does not read back as exactly its size.
bool readInput(FILE* f, std::vector<unsigned char>* data) {
  if (fseek(f, 0, SEEK_END) != 0) return false;
  const long n = ftell(f);
  if (n < 0 || n > kMaxInputSize) return false;
  if (fseek(f, 0, SEEK_SET) != 0) return false;
  data->resize(static_cast<size_t>(n));
  if (fread(data->data(), 1, data->size(), f) != data->size()) return false;
  // More bytes than its size, or a read error, means it was not read whole.
  return fgetc(f) == EOF && !ferror(f);
}

bool writeAll(int fd, const unsigned char* p, size_t len) {
  while (len > 0) {
    const ssize_t n = writeSome(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

typedef std::pair<unsigned long long, unsigned long long> FileKey;

FileKey keyOf(const FileId& id) { return FileKey(id.volume, id.index); }

// Calls whose files meet (one device and inode, whatever the path) take turns
// from the read to the end of the write: a read in the middle of another
// call's write would take half a ciphertext, or an emptied file, for the file.
// A call takes the turns of its files in key order, so that two calls never
// wait for each other.
class FileTurns {
 public:
  void acquire(const FileKey& key) EXCLUDES(mu) {
    Synchronized hold(&mu);
    while (busy.count(key) != 0) mu.wait();
    busy.insert(key);
  }

  void release(const FileKey& key) EXCLUDES(mu) {
    Synchronized hold(&mu);
    busy.erase(key);
    mu.notifyAll();
  }

  // Creates a new file at path and takes its turn in one step: a call of this
  // process that opens the file once it is there waits for this one. -1 when
  // it cannot be made (errno EEXIST: there is a file there now).
  int create(const char* path, FileId* id) EXCLUDES(mu) {
    Synchronized hold(&mu);
    const int fd = createOutput(path);
    if (fd < 0) return -1;
    FileKind kind;
    if (!describe(fd, &kind) || busy.count(keyOf(kind.id)) != 0) {
      closeFile(fd);  // a new file no call can hold: nothing of it is known
      errno = EIO;
      return -1;
    }
    busy.insert(keyOf(kind.id));
    *id = kind.id;
    return fd;
  }

 private:
  WaitObject mu;
  std::set<FileKey> busy GUARDED_BY(mu);  // files whose turn a call holds
};

// Never freed: a Java thread may still be in a call while the process exits.
FileTurns& fileTurns() {
  static FileTurns* turns = new FileTurns();
  return *turns;
}

// The turns a call holds: in this process, then each file's advisory lock,
// taken through a descriptor of the turn's own (a duplicate of the call's),
// so that the call may close its descriptors while it holds the turns. Given
// back in reverse order at scope end.
class Turns {
 public:
  Turns() = default;
  ~Turns() {
    while (!held.empty()) {
      unlockFile(held.back().fd);
      closeFile(held.back().fd);
      fileTurns().release(held.back().key);
      held.pop_back();
    }
  }
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Takes the turns of the files (a file's id and a descriptor of it), a file
  // named twice once, in key order. Called once, before any other turn.
  // False when a descriptor could not be duplicated.
  bool take(std::vector<std::pair<FileId, int>> files) {
    std::sort(files.begin(), files.end(), [](const std::pair<FileId, int>& a,
                                             const std::pair<FileId, int>& b) {
      return keyOf(a.first) < keyOf(b.first);
    });
    for (const auto& f : files) {
      if (!held.empty() && held.back().key == keyOf(f.first)) continue;
      const int fd = dupFile(f.second);
      if (fd < 0) return false;
      fileTurns().acquire(keyOf(f.first));
      held.push_back(Held{keyOf(f.first), fd});
      lockFile(fd);
    }
    return true;
  }

  // Creates the output (see FileTurns::create) and holds its turn. -1 when
  // it cannot be made or another process locked it first (errno EEXIST
  // for both: try again, the file is there now).
  int create(const char* path, FileId* id) {
    const int fd = fileTurns().create(path, id);
    if (fd < 0) return -1;
    const int own = dupFile(fd);
    if (own >= 0) {
      held.push_back(Held{keyOf(*id), own});
      if (lockFileNow(own)) return fd;
      held.pop_back();
      closeFile(own);
    }
    fileTurns().release(keyOf(*id));
    closeFile(fd);
    errno = own >= 0 ? EEXIST : EMFILE;
    return -1;
  }

 private:
  struct Held {
    FileKey key;
    int fd;  // the turn's own descriptor of the file
  };
  std::vector<Held> held;
};

// The file that creating path makes: path, or the target of the dangling
// link that path is (relative to the link's directory).
std::string creationPath(const char* output) {
  std::string path = output;
  for (int hop = 0; hop < kLinkHops; ++hop) {
    const std::string target = linkTarget(path);
    if (target.empty()) break;
    const size_t slash = path.rfind('/');
    const bool relative = target[0] != '/';
    path = (relative && slash != std::string::npos ? path.substr(0, slash + 1) : "") + target;
  }
  return path;
}

// The output as a call finds it before its read: a regular file (known by
// its id, and open for its turn unless it is the input's), nothing yet, or
// something else (a device, a FIFO). At the write it is opened again and
// must still be what was found.
class Output {
 public:
  enum Kind { kFile, kAbsent, kOther };

  explicit Output(const char* path) : path(path), fd(-1), lockFd(-1), kind(kOther) {}
  ~Output() {
    if (fd >= 0) closeFile(fd);
    if (lockFd >= 0) closeFile(lockFd);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // False when it cannot be looked at, or cannot be opened when it is a
  // file; *again when it changed meanwhile.
  bool find(const FileId& input, bool* again) {
    struct stat st;
    if (stat(path, &st) != 0) {
      kind = kAbsent;
      return errno == ENOENT;
    }
    if (!S_ISREG(st.st_mode)) return true;
    kind = kFile;
    if (!idOfPath(path, &id)) {
      *again = errno == ENOENT;
      return false;
    }
    if (sameFile(id, input)) return true;  // the input's turn is this file's
    lockFd = openOutput(path);
    FileKind found;
    if (lockFd < 0 || !describe(lockFd, &found)) {
      *again = lockFd < 0 && errno == ENOENT;
      return false;
    }
    *again = !sameFile(found.id, id);
    return !*again;
  }

  // The file whose turn the call takes besides the input's, when it is one.
  bool hasTurn() const { return lockFd >= 0; }
  std::pair<FileId, int> turn() const { return std::make_pair(id, lockFd); }

  // Opens the output for the write: false when it cannot be, or when it is
  // no longer what find saw (*again: the call tries again).
  bool open(Turns* turns, bool* again) {
    if (kind == kAbsent) {
      fd = turns->create(creationPath(path).c_str(), &id);
      *again = fd < 0 && errno == EEXIST;
      return fd >= 0;
    }
    fd = openOutput(path);
    FileKind found;
    if (fd < 0 || !describe(fd, &found)) {
      *again = fd < 0 && errno == ENOENT;
      return false;
    }
    // A file where there was none, or another file: its turn is not held.
    *again = kind == kFile ? !sameFile(found.id, id) : found.regular;
    return !*again && !found.pipe && blockingAgain(fd);
  }

  // Writes data: in place when the output is the input's file (overwritten,
  // then cut to the new length, so that a failed write can put the input's
  // bytes back: they are the only copy, and bytes a writer appended after
  // the read do not trail the output), else over the file from its start.
  bool write(const std::vector<unsigned char>& data, const FileId& input,
             const std::vector<unsigned char>& plain) {
    const bool inPlace = kind == kFile && sameFile(id, input);
    bool ok = kind == kOther || inPlace || truncateFile(fd, 0);
    ok = ok && writeAll(fd, data.data(), data.size());
    if (ok && inPlace) ok = truncateFile(fd, data.size());
    if (!ok && inPlace && rewindFile(fd) && writeAll(fd, plain.data(), plain.size())) {
      truncateFile(fd, plain.size());
    }
    const bool closed = closeFile(fd);
    fd = -1;
    return closed && ok;
  }

 private:
  const char* const path;
  int fd;      // open from open to the end of write
  int lockFd;  // a file other than the input's, open for its turn
  Kind kind;
  FileId id;   // a file found, or made by open
};

// Builds the whole output file: header, then ciphertext with padding.
bool encrypt(const std::vector<unsigned char>& plain, const char* password,
             const unsigned char* salt, const EVP_CIPHER* cipher,
             std::vector<unsigned char>* file) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  unsigned char key[EVP_MAX_KEY_LENGTH];
  unsigned char iv[EVP_MAX_IV_LENGTH];
  const bool keyed =
      EVP_BytesToKey(cipher, EVP_md5(), salt,
                     reinterpret_cast<const unsigned char*>(password),
                     static_cast<int>(strlen(password)), 1, key, iv) != 0 &&
      EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key, iv) != 0;
  OPENSSL_cleanse(key, sizeof(key));
  OPENSSL_cleanse(iv, sizeof(iv));
  if (!keyed) return false;

  file->assign(kHeaderSize + plain.size() + 32, 0);
  memcpy(file->data(), "Salted__", 8);
  memcpy(file->data() + 8, salt, kSaltSize);
  unsigned char* body = file->data() + kHeaderSize;
  int produced = 0;
  if (EVP_EncryptUpdate(ctx.get(), body, &produced, plain.data(),
                        static_cast<int>(plain.size())) == 0) {
    return false;
  }
  int last = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), body + produced, &last) == 0) return false;
  file->resize(kHeaderSize + produced + last);
  return true;
}

typedef bool (*EncryptFn)(const char*, const char*, const char*, unsigned char*);

jboolean encryptFromJava(JNIEnv* env, jstring input, jstring output, jstring password,
                         jbyteArray salt, EncryptFn encryptFile) {
  if (salt == nullptr || env->GetArrayLength(salt) < static_cast<jsize>(kSaltSize)) {
    return JNI_FALSE;
  }
  jbyte* elements = env->GetByteArrayElements(salt, nullptr);
  if (elements == nullptr) return JNI_FALSE;
  unsigned char saltBytes[kSaltSize];
  memcpy(saltBytes, elements, kSaltSize);
  env->ReleaseByteArrayElements(salt, elements, JNI_ABORT);
  try {
    const std::string in = JNIUtils::ToStdString(env, input);
    const std::string out = JNIUtils::ToStdString(env, output);
    const std::string pw = JNIUtils::ToStdString(env, password);
    return encryptFile(in.c_str(), out.c_str(), pw.c_str(), saltBytes) ? JNI_TRUE : JNI_FALSE;
  } catch (const std::bad_alloc&) {
    return JNI_FALSE;
  }
}

}  // namespace

namespace {

enum class Outcome { kWritten, kFailed, kAgain };

// One try of a call: its turns from before the read to the end of the write.
Outcome encryptOnce(const char* input, const char* output, const char* password,
                    unsigned char* salt, const EVP_CIPHER* cipher) {
  FilePtr in(nullptr, fclose);
  FileId inputId;
  if (!openInput(input, &in, &inputId)) return Outcome::kFailed;
  Output out(output);
  bool again = false;
  if (!out.find(inputId, &again)) return again ? Outcome::kAgain : Outcome::kFailed;
  Turns turns;
  std::vector<std::pair<FileId, int>> files = {std::make_pair(inputId, fileno(in.get()))};
  if (out.hasTurn()) files.push_back(out.turn());
  if (!turns.take(files)) return Outcome::kFailed;
  std::vector<unsigned char> plain;
  if (!readInput(in.get(), &plain)) return Outcome::kFailed;
  std::vector<unsigned char> file;
  if (!encrypt(plain, password, salt, cipher, &file)) return Outcome::kFailed;
  if (!out.open(&turns, &again)) return again ? Outcome::kAgain : Outcome::kFailed;
  return out.write(file, inputId, plain) ? Outcome::kWritten : Outcome::kFailed;
}

}  // namespace

bool EncryptAesXXXCbc(const char* input, const char* output, const char* password,
                      unsigned char* salt, const EVP_CIPHER* cipher) {
  if (input == nullptr || output == nullptr || *output == '\0' || salt == nullptr ||
      cipher == nullptr) {
    return false;
  }
  if (password == nullptr) password = "";
  try {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const Outcome done = encryptOnce(input, output, password, salt, cipher);
      if (done != Outcome::kAgain) return done == Outcome::kWritten;
    }
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool EncryptAes128Cbc(const char* input, const char* output, const char* password,
                      unsigned char* salt) {
  return EncryptAesXXXCbc(input, output, password, salt, EVP_aes_128_cbc());
}

bool EncryptAes256Cbc(const char* input, const char* output, const char* password,
                      unsigned char* salt) {
  return EncryptAesXXXCbc(input, output, password, salt, EVP_aes_256_cbc());
}

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_tavindo_util_crypto_CryptoUtil_encryptAes128Cbc0(
    JNIEnv* env, jclass, jstring input, jstring output, jstring password, jbyteArray salt) {
  return encryptFromJava(env, input, output, password, salt, EncryptAes128Cbc);
}

JNIEXPORT jboolean JNICALL Java_com_tavindo_util_crypto_CryptoUtil_encryptAes256Cbc0(
    JNIEnv* env, jclass, jstring input, jstring output, jstring password, jbyteArray salt) {
  return encryptFromJava(env, input, output, password, salt, EncryptAes256Cbc);
}

}  // extern "C"
