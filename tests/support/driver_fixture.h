// Test harness for the link: a real qkdriver process per test, each in a
// namespace of its own, plus the pieces the link tests need around it
// (pseudo-terminals, child processes, direct views of the shared blocks).
//
// Each test case runs in its own process (gtest_discover_tests): the library
// keeps its view of the link area for the life of a process, and the fixture
// sets QK_NAMESPACE in the test process's environment.
//
// Thread safety: none of these classes is shared between threads.
#ifndef TESTS_SUPPORT_DRIVER_FIXTURE_H
#define TESTS_SUPPORT_DRIVER_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qkapi/qk_link_area.h"
#include "qkapi/qkapi.h"

namespace lumbra::test {

using namespace std::chrono_literals;

// Generous: the tests also run under the sanitizers on a busy machine.
inline constexpr std::chrono::milliseconds kDeadline = 20s;

// Polls `condition` until it holds or `deadline` has passed; true when it held.
// The pause between polls is a polling interval, not a synchronisation.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = kDeadline);

// The folder that holds every program of the build (beside the test program).
std::string binDir();

// A namespace no other test process uses: "t<pid>-<counter>.". The trailing
// dot keeps one namespace from being the prefix of another.
std::string uniqueNamespace();

// Removes every shared memory object whose name starts with `ns`.
void removeNamespaceObjects(const std::string& ns);

// True when /dev/shm holds the object `ns` + `bare`.
bool sharedObjectExists(const std::string& ns, const std::string& bare);

// Reads a whole file; empty when it does not exist.
std::string readFile(const std::string& path);

// The lines of `text`, without their line ends.
std::vector<std::string> splitLines(const std::string& text);

// Loads and stores of fields that another process changes concurrently.
template <typename T>
T loadShared(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
template <typename T>
void storeShared(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

// A child process with its standard input from /dev/null and standard output
// and error captured into one file. The destructor kills and reaps a child that
// still runs; the child is also killed when the test process dies.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `program` with `args`. `env` entries ("NAME=value") replace or add
  // to the test process's environment. Output goes to `output_path`.
  // Returns false (with a gtest failure) when the process cannot be spawned.
  bool start(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const std::string& output_path);

  pid_t pid() const { return pid_; }
  // Reaps the child when it has ended; true while it runs.
  bool running();
  // Waits until the child has ended; false when it still runs at `deadline`.
  bool waitForExit(std::chrono::milliseconds deadline = kDeadline);
  // SIGKILL and reap.
  void kill();
  // Exit status of a child that ended normally; empty while it runs or when a
  // signal ended it.
  std::optional<int> exitCode() const;
  std::optional<int> termSignal() const;
  std::string output() const { return readFile(output_path_); }
  // Waits until the output holds `text`; false at the deadline.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds deadline = kDeadline);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int wait_status_ = 0;
  std::string output_path_;
};

// Result of a program that was run to its end.
struct RunResult {
  std::optional<int> exit_code;  // empty when it did not end normally
  std::string output;            // standard output and error
};

// Runs `program` to its end (killing it at the deadline); its output goes
// through the file `output_path`.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& output_path,
                     std::chrono::milliseconds deadline = kDeadline);

// A pseudo-terminal: the master side stays open in the test (raw mode), the
// slave path is what the driver opens as a COM port.
class PseudoTerminal {
 public:
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool ok() const { return master_ >= 0; }
  int master() const { return master_; }
  const std::string& slavePath() const { return slave_path_; }

 private:
  int master_ = -1;
  std::string slave_path_;
};

// A direct view of a shared memory block of the current namespace, as a
// driver or another process sees it. Unmapped on destruction.
class SharedView {
 public:
  SharedView() = default;
  ~SharedView();
  SharedView(SharedView&& other) noexcept;
  SharedView& operator=(SharedView&& other) noexcept;
  SharedView(const SharedView&) = delete;
  SharedView& operator=(const SharedView&) = delete;

  // Maps the first `size` bytes of the object "/" + QK_NAMESPACE + `bare`.
  // Returns false when it cannot be opened or is smaller than `size`.
  bool map(const std::string& bare, size_t size, bool writable);
  void* data() const { return data_; }
  bool mapped() const { return data_ != nullptr; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Read-only view of the central block "QKDLLMEM".
class AreaView {
 public:
  bool map() { return view_.map(QK_AREA_NAME, QK_AREA_SIZE, false); }
  const qk_link_area& area() const { return *static_cast<const qk_link_area*>(view_.data()); }
  const qk_port_entry& port(int k) const { return area().ports[k]; }
  uint32_t portFlags(int k) const { return loadShared(port(k).flags); }
  // A copy of the port table, to show that a refused command changed nothing.
  std::vector<uint8_t> portTable() const;

 private:
  SharedView view_;
};

// Read/write view of the per-port block of port `k`, so that a test can play
// the port thread: fill Rbufs, append to R-FIFOs, inspect W-FIFOs.
class PortBlockView {
 public:
  bool map(int port);
  qk_device& device(int index) const {
    return static_cast<qk_device*>(view_.data())[index];
  }

 private:
  SharedView view_;
};

// Plays the port thread's receive side: puts `body` into the first free Rbuf
// of `device` for application slot `app` (application id letter `app_id`, or
// network sequence `net_seq` on a NET device), then appends the buffer index
// to that slot's R-FIFO. Returns the buffer index, -1 when none was free.
int deliverTelegram(qk_device& device, int app, uint8_t app_id, const std::string& body,
                    int net_seq = 0);

// The report of qk_dev_gstat's dump types as lines, up to the empty line that
// ends it.
std::vector<std::string> dumpLines(const char* out, size_t size);

// The next telegram for `h` (waiting for it): its data and sequence byte.
::testing::AssertionResult readTelegram(qk_dev_handle* h, std::string* data, int* seq);

// A handle in the state of a failed open or a close.
qk_dev_handle closedHandle();

// qk_dev_open without a notification window.
inline int openDevice(qk_dev_handle* handle, const char* name, int slave, int app_id,
                      int flags = 0, int baud = 9600) {
  return qk_dev_open(app_id, flags, name, slave, baud, 0, handle);
}

// Success when `text` has, in this order (other lines may lie between), one
// whole line matching each regular expression of `patterns`.
::testing::AssertionResult linesInOrder(const std::string& text,
                                        const std::vector<std::string>& patterns);

// A test with its own QK_NAMESPACE and a real qkdriver started in it. Its
// XDG_CONFIG_HOME is a folder of its work directory, so the programs it starts
// read no settings of the user who runs the tests.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Whether SetUp starts a driver; a fixture for "no driver" cases says no.
  virtual bool startsDriverInSetUp() const { return true; }

  // Starts qkdriver with extra environment entries and arguments and waits
  // until it reports running. A previous driver of this test must have ended.
  // Returns false (with a gtest failure) when it did not come up.
  bool startDriver(const std::vector<std::string>& env = {},
                   const std::vector<std::string>& args = {});
  // Asks the driver to stop and reaps it; SIGKILL when it does not stop.
  void stopDriver();

  // Every driver of the fixture sees COM1 and COM2 as pseudo-terminals and
  // COM9 as a device path that does not exist.
  const PseudoTerminal& com1() const { return com1_; }
  const PseudoTerminal& com2() const { return com2_; }

  // Console output of the current (last started) driver.
  std::string console() const { return driver_.output(); }
  bool waitForConsole(const std::string& text) { return driver_.waitForOutput(text); }
  ChildProcess& driver() { return driver_; }

  // Starts the helper client with `args`; its output goes to a file of the
  // test's folder.
  std::unique_ptr<ChildProcess> startHelper(const std::vector<std::string>& args);

  const std::string& ns() const { return ns_; }
  const std::string& workDir() const { return work_dir_; }
  std::string driverPath() const { return binDir() + "/qkdriver"; }
  std::string helperPath() const { return binDir() + "/qkclient_helper"; }

 private:
  std::string ns_;
  std::string work_dir_;
  int driver_starts_ = 0;
  int helper_starts_ = 0;
  PseudoTerminal com1_;
  PseudoTerminal com2_;
  ChildProcess driver_;
};

// The same harness without a driver started by SetUp.
class NoDriverTest : public DriverTest {
 protected:
  bool startsDriverInSetUp() const override { return false; }
};

}  // namespace lumbra::test

#endif  // TESTS_SUPPORT_DRIVER_FIXTURE_H
