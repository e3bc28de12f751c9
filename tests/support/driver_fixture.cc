/*
 * Supports tests that run the driver and helper programs as child processes and talk to them
 * through shared memory and serial lines. ChildProcess forks and execs a program with a merged
 * environment, sends its console to a file and reaps it; eventually() polls a condition until a
 * deadline, and most waits here go through it. PseudoTerminal provides raw lines that stand in for
 * serial ports, and SharedView maps POSIX shared objects named by the QK_NAMESPACE prefix plus a
 * bare name. DriverTest::SetUp must set that namespace before any view is mapped or any driver
 * starts. TearDown stops the driver, fails the test on sanitizer reports and removes the
 * namespace's objects and the work directory.
 */
#include "support/driver_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <iostream>
#include <sstream>
#include <thread>

extern char** environ;

namespace lumbra::test {

// Polls every 10 ms and returns true as soon as the condition holds. At the deadline it tests once
// more, so a condition that became true during the last sleep still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(10ms);
  }
}

// Returns the directory of the running test binary, read from /proc/self/exe, or "." when the link
// cannot be read.
std::string binDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

// Joins the pid and a process-wide counter, so successive calls give "t1234-1." and then
// "t1234-2.". The trailing dot ends the prefix, so "t1234-1." is not a prefix of "t1234-10.x".
std::string uniqueNamespace() {
  static std::atomic<int> counter{0};
  return "t" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".";
}

// Names are collected first and unlinked only after closedir, so the directory is not changed
// while it is being read. Only entries that start with the whole prefix are removed.
void removeNamespaceObjects(const std::string& ns) {
  if (ns.empty()) return;  // never sweep the default namespace
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.compare(0, ns.size(), ns) == 0) names.push_back(name);
  }
  closedir(dir);
  for (const auto& name : names) shm_unlink(("/" + name).c_str());
}

bool sharedObjectExists(const std::string& ns, const std::string& bare) {
  struct stat st;
  return stat(("/dev/shm/" + ns + bare).c_str(), &st) == 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Strips a trailing CR so CRLF and LF texts give equal lines. A last line without a newline is
// kept, and empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// ---------------------------------------------------------------------------
// ChildProcess

namespace {

// An extra entry replaces every inherited entry with the same key (the text before '='). For
// example, an inherited TSAN_OPTIONS=a and an extra TSAN_OPTIONS=b leave only b. Extras are
// appended in their given order.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> merged;
  auto key = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || key(x) == key(entry);
    if (!replaced) merged.push_back(entry);
  }
  merged.insert(merged.end(), extra.begin(), extra.end());
  return merged;
}

// Builds the null-terminated pointer array that execve needs. The pointers point into `strings`,
// which must stay alive and unresized while they are used.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

// Kills and reaps a child that was never reaped, so no driver or zombie outlives the object.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) kill();
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& output_path) {
  if (pid_ > 0 && !reaped_) {
    ADD_FAILURE() << "previous child " << pid_ << " still runs";
    return false;
  }
  // Clears the state of the previous, already reaped child before the new start.
  pid_ = -1;
  reaped_ = false;
  wait_status_ = 0;
  output_path_ = output_path;

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = mergedEnvironment(env);
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);

  // Fork and exec rather than posix_spawn: the child asks to be killed when
  // the test process dies, so a test that crashes or is killed at its time-out
  // leaves no driver behind.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Asks for SIGKILL when the parent dies. The getppid check covers a parent that died between
    // fork and prctl, since the child is then reparented and the signal would never come.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int in = open("/dev/null", O_RDONLY);
    int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Stdin reads /dev/null, while stdout and stderr both go to the truncated output file. Any
    // failure here ends the child with 127 before exec.
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
    // Closes every inherited descriptor from 3 upward, so the program sees only the three standard
    // streams.
    close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    // fork and execve both keep the signal mask, so the test's blocked signals are cleared here.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << strerror(errno);
    return false;
  }
  pid_ = pid;
  return true;
}

// Reaps without blocking and records the status once the child has ended. A waitpid error also
// reads as not running.
bool ChildProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  pid_t rc = waitpid(pid_, &status, WNOHANG);
  if (rc == pid_) {
    reaped_ = true;
    wait_status_ = status;
    return false;
  }
  return rc == 0;
}

bool ChildProcess::waitForExit(std::chrono::milliseconds deadline) {
  return eventually([this] { return !running(); }, deadline);
}

void ChildProcess::kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Retries while waitpid is interrupted, so the killed child is always reaped and its status
  // recorded.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  wait_status_ = status;
}

// Has a value only for a reaped child that exited normally. A child killed by a signal gives
// nullopt here and a value from termSignal.
std::optional<int> ChildProcess::exitCode() const {
  if (!reaped_ || !WIFEXITED(wait_status_)) return std::nullopt;
  return WEXITSTATUS(wait_status_);
}

std::optional<int> ChildProcess::termSignal() const {
  if (!reaped_ || !WIFSIGNALED(wait_status_)) return std::nullopt;
  return WTERMSIG(wait_status_);
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds deadline) {
  return eventually([&] { return output().find(text) != std::string::npos; }, deadline);
}

// Returns an empty result when the start fails. A child that outlives the deadline is killed, and
// its exit code is then nullopt.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& output_path,
                     std::chrono::milliseconds deadline) {
  ChildProcess child;
  RunResult result;
  if (!child.start(program, args, env, output_path)) return result;
  if (!child.waitForExit(deadline)) {
    ADD_FAILURE() << program << " did not end";
    child.kill();
  }
  result.exit_code = child.exitCode();
  result.output = child.output();
  return result;
}

// ---------------------------------------------------------------------------
// PseudoTerminal

PseudoTerminal::PseudoTerminal() {
  // O_NOCTTY keeps the test process from gaining a controlling terminal. On any failure master_
  // stays unset and the descriptor is closed.
  int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  char name[128];
  struct termios tio;
  if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, sizeof name) != 0 ||
      tcgetattr(fd, &tio) != 0) {
    close(fd);
    return;
  }
  // Raw mode passes every byte unchanged, with no echo, line editing or CR/LF translation, as a
  // binary serial protocol needs.
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);
  master_ = fd;
  slave_path_ = name;
}

PseudoTerminal::~PseudoTerminal() {
  if (master_ >= 0) close(master_);
}

// ---------------------------------------------------------------------------
// Shared views

SharedView::~SharedView() {
  if (data_ != nullptr) munmap(data_, size_);
}

// The moved-from view is emptied so that only one destructor unmaps the region.
SharedView::SharedView(SharedView&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

SharedView& SharedView::operator=(SharedView&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) munmap(data_, size_);
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

// Joins "/", the QK_NAMESPACE prefix (or nothing) and the bare name. Fails if the object is
// smaller than `size`. The descriptor is closed right after mmap because the mapping stays valid
// without it.
bool SharedView::map(const std::string& bare, size_t size, bool writable) {
  const char* ns = getenv("QK_NAMESPACE");
  std::string name = "/" + std::string(ns != nullptr ? ns : "") + bare;
  int fd = shm_open(name.c_str(), writable ? O_RDWR : O_RDONLY, 0);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < size) {
    close(fd);
    return false;
  }
  void* p = mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return false;
  *this = SharedView();
  data_ = p;
  size_ = size;
  return true;
}

std::vector<uint8_t> AreaView::portTable() const {
  const auto* begin = reinterpret_cast<const uint8_t*>(area().ports);
  return std::vector<uint8_t>(begin, begin + sizeof(area().ports));
}

bool PortBlockView::map(int port) {
  char bare[16];
  // Formats the bare name into 16 bytes; snprintf truncates anything longer.
  snprintf(bare, sizeof bare, QK_PORT_BLOCK_FORMAT, port);
  return view_.map(bare, QK_PORT_BLOCK_SIZE, true);
}

// Takes the first Rbuf whose flags are 0, fills it, and only then marks it used and queues its
// index in the application's R-FIFO. If the FIFO refuses the index, the buffer is freed again and
// the result is -1, which is also the result when no Rbuf is free. On success it returns the
// buffer index.
int deliverTelegram(qk_device& device, int app, uint8_t app_id, const std::string& body,
                    int net_seq) {
  for (int i = 0; i < QK_NR_RBUFS; ++i) {
    qk_buffer& buffer = device.rbuf[i];
    if (loadShared(buffer.flags) != 0) continue;
    buffer.slave = static_cast<uint8_t>(device.slave);
    buffer.app_id = app_id;
    buffer.app_ix = app;
    buffer.wparam = 0;
    buffer.len = static_cast<int32_t>(body.size());
    memcpy(buffer.data, body.data(), body.size());
    // The body is followed by a NUL, so it must be at least one byte shorter than the data area.
    buffer.data[body.size()] = 0;
    if (loadShared(device.flags) & QK_DEV_NET) {
      uint8_t* h = buffer.net_header;
      memset(h, 0, sizeof buffer.net_header);
      h[QK_NETHDR_HLEN + 1] = 12;
      // Sequence and length are stored high byte first, so a net_seq of 0x0102 gives the bytes
      // 0x01 and 0x02.
      h[QK_NETHDR_SEQ] = static_cast<uint8_t>(net_seq >> 8);
      h[QK_NETHDR_SEQ + 1] = static_cast<uint8_t>(net_seq);
      h[QK_NETHDR_DLEN] = static_cast<uint8_t>(body.size() >> 8);
      h[QK_NETHDR_DLEN + 1] = static_cast<uint8_t>(body.size());
    }
    storeShared(buffer.flags, static_cast<uint32_t>(QK_BUF_USED));
    if (fifo_wr(&device.rfifo[app], i) != 0) {
      storeShared(buffer.flags, 0u);
      return -1;
    }
    return i;
  }
  return -1;
}

// Splits NUL-separated strings and stops at an empty string or at `size`. For example, "ab\0c\0\0"
// gives "ab" and "c".
std::vector<std::string> dumpLines(const char* out, size_t size) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < size) {
    size_t len = strnlen(out + pos, size - pos);
    if (len == 0) break;
    lines.emplace_back(out + pos, len);
    pos += len + 1;
  }
  return lines;
}

// Every field is -1, including the view pointer, which is set to the all-ones address.
qk_dev_handle closedHandle() {
  qk_dev_handle h;
  h.port = -1;
  h.dev = -1;
  h.app = -1;
  h.view = reinterpret_cast<qk_device*>(intptr_t{-1});
  h.block = -1;
  return h;
}

::testing::AssertionResult readTelegram(qk_dev_handle* h, std::string* data, int* seq) {
  char buffer[QK_MAX_TELEGRAM + 2];
  int len = -1;
  int rc = QK_E_LENGTH;
  // Reads again for as long as qk_dev_read answers QK_E_LENGTH. Any other nonzero code fails at
  // once.
  if (!eventually([&] { return (rc = qk_dev_read(h, &len, buffer, seq)) != QK_E_LENGTH; })) {
    return ::testing::AssertionFailure() << "no telegram arrived";
  }
  if (rc != 0) return ::testing::AssertionFailure() << "qk_dev_read gave " << rc;
  *data = std::string(buffer, static_cast<size_t>(len));
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult linesInOrder(const std::string& text,
                                        const std::vector<std::string>& patterns) {
  // Each pattern must fully match a line after the line that matched the previous pattern. Lines
  // in between are skipped, and no line can match two patterns.
  auto lines = splitLines(text);
  size_t next = 0;
  for (const auto& pattern : patterns) {
    std::regex re(pattern);
    while (next < lines.size() && !std::regex_match(lines[next], re)) ++next;
    if (next == lines.size()) {
      return ::testing::AssertionFailure()
             << "no line matching \"" << pattern << "\" (in order) in:\n" << text;
    }
    ++next;
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// DriverTest

void DriverTest::SetUp() {
  ns_ = uniqueNamespace();
  // Set in this process's environment, so both SharedView::map here and every child, whose
  // environment is merged from environ, use the same prefix.
  ASSERT_EQ(setenv("QK_NAMESPACE", ns_.c_str(), 1), 0);
  removeNamespaceObjects(ns_);  // left over by a crashed run with the same pid
  const char* tmp = getenv("TMPDIR");
  // The work directory lies under TMPDIR, or /tmp when TMPDIR is unset or empty, and its name
  // carries the namespace.
  std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/lumbra-" +
                        ns_ + "XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr) << strerror(errno);
  work_dir_ = pattern;
  // Programs started later that follow XDG keep their configuration inside the work directory.
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", (work_dir_ + "/config").c_str(), 1), 0);
  ASSERT_TRUE(com1_.ok() && com2_.ok()) << "no pseudo-terminal";
  if (startsDriverInSetUp()) {
    ASSERT_TRUE(startDriver());
  }
}

void DriverTest::TearDown() {
  stopDriver();
  // A driver built with a sanitizer reports on its console and goes on: a
  // report there fails the test that ran it.
  for (int start = 1; start <= driver_starts_; ++start) {
    const std::string text = readFile(work_dir_ + "/driver" + std::to_string(start) + ".out");
    EXPECT_TRUE(text.find("Sanitizer") == std::string::npos && text.find("runtime error:") == std::string::npos)
        << "sanitizer report of driver " << start << ":\n" << text;
  }
  if (HasFailure() && driver_starts_ > 0) {
    std::cerr << "---- driver console ----\n" << console() << "------------------------\n";
  }
  removeNamespaceObjects(ns_);
  std::error_code ec;
  if (!work_dir_.empty()) std::filesystem::remove_all(work_dir_, ec);
}

bool DriverTest::startDriver(const std::vector<std::string>& env,
                             const std::vector<std::string>& args) {
  std::vector<std::string> full_env{
      "QK_COM1=" + com1_.slavePath(),
      "QK_COM2=" + com2_.slavePath(),
      "QK_COM9=" + work_dir_ + "/no-such-line",
  };
  // STOP ends the driver with its port threads still running, by design;
  // ThreadSanitizer would report them as leaked threads.
  const char* tsan = getenv("TSAN_OPTIONS");
  // Appends to any existing TSAN_OPTIONS, separated by ':', so the caller's options are kept.
  full_env.push_back(std::string("TSAN_OPTIONS=") + (tsan != nullptr ? std::string(tsan) + ":" : "") +
                     "report_thread_leaks=0");
  full_env.insert(full_env.end(), env.begin(), env.end());
  // The start counter names the console file, and TearDown reads that same counter back.
  std::string output = work_dir_ + "/driver" + std::to_string(++driver_starts_) + ".out";
  if (!driver_.start(driverPath(), args, full_env, output)) return false;
  // Done when the driver has exited (reported as a failure below) or when the status query reports
  // it running.
  bool up = eventually([this] {
    int running = 0;
    return !driver_.running() || (qk_dev_gstat(nullptr, 3, &running) == 0 && running == 1);
  });
  if (!up || !driver_.running()) {
    ADD_FAILURE() << "qkdriver did not come up; console:\n" << console();
    return false;
  }
  return true;
}

void DriverTest::stopDriver() {
  if (!driver_.running()) return;
  int io[2] = {0, 0};
  // The stop request counts as accepted only when it returns QK_E_TYPE. Otherwise, or if the
  // driver does not exit in time, it is killed.
  int rc = qk_dev_sstat(nullptr, -1743, io);
  if (rc != QK_E_TYPE || !driver_.waitForExit()) driver_.kill();
}

std::unique_ptr<ChildProcess> DriverTest::startHelper(const std::vector<std::string>& args) {
  auto helper = std::make_unique<ChildProcess>();
  std::string output = work_dir_ + "/helper" + std::to_string(++helper_starts_) + ".out";
  // A failed start is already reported by ChildProcess::start, and the unstarted helper is still
  // returned.
  helper->start(helperPath(), args, {}, output);
  return helper;
}

}  // namespace lumbra::test
