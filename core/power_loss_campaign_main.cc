// The power-loss campaign: what the disk holds when the power goes. A kill
// loses nothing that reached the page cache, so the crash campaign cannot
// tell whether the install's flushes are right; this campaign can. Each
// trial makes an ext4 file system in an image on /dev/shm, mounts it through
// a loop device and installs (or updates) the test game on it in a child
// process (korvane_install_host). At a random moment the child is stopped
// (SIGSTOP) and the image copied: the copy holds exactly what had been
// written to the device, which is what a disk holds after a power cut. The
// child is then killed, the copy mounted (the journal replays) and checked
// as the crash campaign checks:
// - state.json is absent (nothing was installed yet), or names a version
//   whose folder holds exactly that manifest's files with their digests and
//   modes: the new build, or the previous install untouched;
// - staging.json and installs.json read whole;
// then the next cut or, after the last, a new launcher on the copy finishes
// the install correctly and leaves no work files behind.
//
// The file system is mounted with noauto_da_alloc and a long journal commit
// interval, so neither ext4's flush-on-rename heuristics nor a periodic
// commit hide a missing flush. Instead, while the install runs, another file
// on the same disk is flushed every few dozen milliseconds, as other
// programs (and the periodic commit) do: each such flush commits the
// journal with whatever renames the install has made, but not the data of
// files that were never flushed, so a cut can find a file in place whose
// content never reached the disk. A third of the trials use ext4 without a
// journal (checked with e2fsck -p before mounting, as a boot would): there a
// folder's entries reach the disk only when the folder is flushed, whereas
// the journal commits every earlier change with any later flush.
//
//   power_loss_campaign [trials] [seed]
//
// Needs root (loop devices and mount) and mkfs.ext4; without them it prints
// why and exits 77, which CTest counts as skipped. Trials default to
// KORVANE_POWER_TRIALS, else 4 (the CI share); the full run is 30. The seed
// defaults to KORVANE_POWER_SEED, else a fixed value. Prints one line per
// trial and "N passed, N failed" at the end; exits 1 when any failed.
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/campaign.h"
#include "core/install_host.h"
#include "platform/process.h"
#include "platform/safe_fs.h"
#include "platform/scratch_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using campaign::kGame;

constexpr int kSkipped = 77;
constexpr off_t kImageSize = off_t{192} << 20;

std::optional<fs::path> find_tool(const char* name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const fs::path path = fs::path(dir) / name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// Runs a tool to its end with its output discarded (e2fsck reports every
// repair at length); its exit code, -1 when it could not run.
int run_tool(const fs::path& program, std::vector<std::string> args) {
  SpawnRequest request;
  request.program = program;
  request.args = std::move(args);
  // The child inherits the standard streams: point them at /dev/null for
  // the spawn only (no other thread of this program writes to them).
  std::fflush(stdout);
  std::fflush(stderr);
  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  UniqueFd saved_out(::fcntl(1, F_DUPFD_CLOEXEC, 3)), saved_err(::fcntl(2, F_DUPFD_CLOEXEC, 3));
  if (null) {
    ::dup2(null.get(), 1);
    ::dup2(null.get(), 2);
  }
  auto child = ChildProcess::spawn(request);
  if (saved_out) ::dup2(saved_out.get(), 1);
  if (saved_err) ::dup2(saved_err.get(), 2);
  if (!child) return -1;
  auto status = child->wait();
  if (!status || !status->code) return -1;
  return *status->code;
}

// Copies `from` to a new file `to`, data ranges only (the image is sparse).
bool copy_image(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!in || !out) return false;
  struct stat info {};
  if (::fstat(in.get(), &info) != 0 || ::ftruncate(out.get(), info.st_size) != 0) return false;
  off_t at = 0;
  while (at < info.st_size) {
    off_t data = ::lseek(in.get(), at, SEEK_DATA);
    if (data < 0) break;  // nothing but a hole to the end
    off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
    if (hole < 0) return false;
    loff_t src = data, dst = data;
    while (src < hole) {
      const ssize_t n = ::copy_file_range(in.get(), &src, out.get(), &dst, static_cast<size_t>(hole - src), 0);
      if (n <= 0) return false;
    }
    at = hole;
  }
  return out.close() == 0;
}

// An image file attached to a loop device and mounted; unmounted and
// detached when dropped.
class MountedImage {
 public:
  static std::optional<MountedImage> mount(const fs::path& image, const fs::path& at, bool journal,
                                           std::string& why) {
    MountedImage mounted;
    mounted.at_ = at;
    UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) {
      why = fmt::format("/dev/loop-control: {}", std::strerror(errno));
      return std::nullopt;
    }
    UniqueFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!backing) {
      why = fmt::format("{}: {}", image.string(), std::strerror(errno));
      return std::nullopt;
    }
    // Other programs may take the free device between the query and the
    // configuration: ask again.
    for (int attempt = 0; attempt < 50 && !mounted.loop_; ++attempt) {
      const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
      if (number < 0) {
        why = fmt::format("no free loop device: {}", std::strerror(errno));
        return std::nullopt;
      }
      mounted.device_ = fmt::format("/dev/loop{}", number);
      UniqueFd loop(::open(mounted.device_.c_str(), O_RDWR | O_CLOEXEC));
      if (!loop) continue;
      loop_config config{};
      config.fd = static_cast<uint32_t>(backing.get());
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) mounted.loop_ = std::move(loop);
    }
    if (!mounted.loop_) {
      why = "no loop device could be configured";
      return std::nullopt;
    }
    fs::create_directories(at);
    const char* options = journal ? "noauto_da_alloc,commit=600" : "noauto_da_alloc";
    if (::mount(mounted.device_.c_str(), at.c_str(), "ext4", 0, options) != 0) {
      why = fmt::format("mounting {}: {}", mounted.device_, std::strerror(errno));
      return std::nullopt;
    }
    mounted.mounted_ = true;
    return mounted;
  }

  MountedImage(MountedImage&& other) noexcept
      : at_(std::move(other.at_)), device_(std::move(other.device_)), loop_(std::move(other.loop_)),
        mounted_(std::exchange(other.mounted_, false)) {}
  MountedImage& operator=(MountedImage&& other) noexcept {
    if (this != &other) {
      unmount();
      at_ = std::move(other.at_);
      device_ = std::move(other.device_);
      loop_ = std::move(other.loop_);
      mounted_ = std::exchange(other.mounted_, false);
    }
    return *this;
  }
  ~MountedImage() { unmount(); }

  void unmount() {
    if (mounted_) {
      for (int attempt = 0; attempt < 100; ++attempt) {
        if (::umount2(at_.c_str(), 0) == 0 || errno != EBUSY) break;
        std::this_thread::sleep_for(20ms);
      }
      mounted_ = false;
    }
    loop_.reset();  // the last reference: the device detaches itself
  }

  // Waits until the device has had no request under way and no new one for
  // a while, so that a flush the stopped child started (the journal thread
  // finishes it) is either on the image or not begun, never half copied.
  void wait_until_quiet() const {
    const fs::path stat = fs::path("/sys/block") / fs::path(device_).filename() / "stat";
    std::string last = read_file_text(stat);
    auto quiet_since = Clock::now();
    const auto give_up = Clock::now() + 3s;
    while (Clock::now() < give_up) {
      std::this_thread::sleep_for(2ms);
      const std::string now = read_file_text(stat);
      if (now != last) {
        last = now;
        quiet_since = Clock::now();
      } else if (Clock::now() - quiet_since >= 30ms) {
        return;
      }
    }
  }

  void sync() const {
    UniqueFd fd(::open(at_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::syncfs(fd.get());
  }

 private:
  MountedImage() = default;
  fs::path at_;
  std::string device_;
  UniqueFd loop_;
  bool mounted_ = false;
};

class Campaign : public campaign::Service {
 public:
  Campaign(fs::path host, fs::path images) : Service(std::move(host)), images_(std::move(images)) {}

  // Empty when the campaign can run here, else why not.
  std::string prepare() {
    if (::geteuid() != 0) return "it needs root for loop devices and mounts";
    const auto mkfs = find_tool("mkfs.ext4");
    fsck_ = find_tool("e2fsck");
    if (!mkfs || !fsck_) return "mkfs.ext4 or e2fsck is missing";
    std::error_code error;
    fs::create_directories(images_, error);
    if (error) return fmt::format("{}: {}", images_.string(), error.message());
    for (const bool journal : {true, false}) {
      const fs::path image = pristine(journal);
      {
        UniqueFd fd(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd || ::ftruncate(fd.get(), kImageSize) != 0) return fmt::format("cannot make {}", image.string());
      }
      // Every table initialised now: no background thread of the kernel
      // writes to the device during a trial.
      std::vector<std::string> args = {"-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0"};
      if (!journal) args.insert(args.end(), {"-O", "^has_journal"});
      args.push_back(image.string());
      if (run_tool(*mkfs, args) != 0) return "mkfs.ext4 failed";
    }
    ScratchDir probe;
    std::string why;
    if (!MountedImage::mount(pristine(true), probe / "disk", true, why)) return why;
    return start();
  }

  void remove_images() {
    std::error_code ignored;
    fs::remove_all(images_, ignored);
  }

  // One trial; empty when it passed, else what went wrong.
  std::string run_trial(uint64_t seed, std::string& summary) {
    std::mt19937_64 random(seed);
    const bool update = random() % 2 == 0;
    const int cuts = 1 + static_cast<int>(random() % 2);
    const bool slow = random() % 4 != 0;
    const bool journal = random() % 3 != 0;
    summary = fmt::format("{}, {}, {} cut(s), {}", update ? "update from 1.0" : "fresh install",
                          journal ? "ext4" : "ext4 without journal", cuts, slow ? "slow blobs" : "full speed");

    ScratchDir root;
    const fs::path disk = root / "disk";
    const fs::path data = disk / "data", library = disk / "library", install = library / kGame;
    int generation = 0;
    auto image_name = [&](int n) { return images_ / fmt::format("trial-{}-{}.img", seed, n); };
    struct Cleanup {
      std::function<void()> run;
      ~Cleanup() { run(); }
    } cleanup{[&] {
      std::error_code ignored;
      for (int n = 0; n <= generation + 1; ++n) fs::remove(image_name(n), ignored);
    }};
    if (!copy_image(pristine(journal), image_name(0))) return "cannot copy the pristine image";
    std::string why;
    auto mounted = MountedImage::mount(image_name(0), disk, journal, why);
    if (!mounted) return why;

    if (auto bad = lay_out(data, library, update); !bad.empty()) return bad;
    // The installed build and the data folder are on the disk before the
    // power may go.
    mounted->sync();
    service_.clear_log();

    const uint64_t needed = needed_bytes(update).first;
    if (slow) slow_blobs(needed);

    std::string phases;
    for (int k = 0; k < cuts; ++k) {
      const fs::path next = image_name(generation + 1);
      const std::string what = cut_power(data, library, *mounted, random, needed, image_name(generation), next);
      phases += (phases.empty() ? "" : ", ") + what;
      mounted->unmount();
      mounted.reset();
      fs::remove(image_name(generation));
      ++generation;
      if (!fs::exists(next)) {
        summary += " [" + phases + "]";
        return "the image could not be copied";
      }
      if (!journal && !repair(next)) {
        summary += " [" + phases + "]";
        return "e2fsck could not repair the image";
      }
      mounted = MountedImage::mount(next, disk, journal, why);
      if (!mounted) return "mounting the copy: " + why;
      if (auto bad = campaign::check_interrupted(install, update, data); !bad.empty()) {
        summary += " [" + phases + "]";
        return "after a power cut: " + bad;
      }
    }
    summary += " [" + phases + "]";
    return finish_install(data, library, update, "power cuts");
  }

 private:
  fs::path pristine(bool journal) const { return images_ / (journal ? "pristine.img" : "pristine-nojournal.img"); }

  // e2fsck in preen mode, as at boot; a fault preening may not fix is fixed
  // with every answer yes. True when the file system is usable afterwards.
  bool repair(const fs::path& image) {
    const int preened = run_tool(*fsck_, {"-p", image.string()});
    if (preened >= 0 && preened < 4) return true;
    const int fixed = run_tool(*fsck_, {"-f", "-y", image.string()});
    return fixed >= 0 && fixed < 4;
  }

  // Starts the host on the mounted image, stops it at a random moment,
  // copies the image to `copy` and kills the host. Answers the moment.
  std::string cut_power(const fs::path& data, const fs::path& library, const MountedImage& mounted,
                        std::mt19937_64& random, uint64_t needed, const fs::path& image, const fs::path& copy) {
    const fs::path install = library / kGame;
    auto child = ChildProcess::spawn(host_request(data, library));
    if (!child) return "no child";
    const auto started = Clock::now();
    const campaign::Moment moment(random, needed, campaign::blob_bytes_served(service_));
    std::string what = moment.describe();
    const auto neighbour_every = std::chrono::milliseconds(10 + random() % 90);
    auto next_neighbour = started + neighbour_every;
    while (!moment.reached(install, service_, Clock::now() - started)) {
      if (Clock::now() >= next_neighbour) {
        flush_neighbour(data.parent_path());
        next_neighbour = Clock::now() + neighbour_every;
      }
      if (child->wait_for(0ms)) {
        what += " (the install ended first)";
        break;
      }
      if (Clock::now() - started > 30s) break;
      std::this_thread::sleep_for(200us);
    }
    std::this_thread::sleep_for(moment.extra());
    (void)::syscall(SYS_pidfd_send_signal, child->pidfd(), SIGSTOP, nullptr, 0);
    mounted.wait_until_quiet();
    if (!copy_image(image, copy)) fs::remove(copy);
    child->kill();
    (void)child->wait();
    return what;
  }

  // What another program on the disk does now and then: write a little and
  // flush it.
  static void flush_neighbour(const fs::path& disk) {
    UniqueFd fd(::open((disk / "neighbour.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd) return;
    (void)write_fully(fd.get(), "tick\n", 5);
    ::fsync(fd.get());
  }

  const fs::path images_;
  std::optional<fs::path> fsck_;
};

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
  using korvane::campaign::number_from;
  const uint64_t trials = argc > 1 ? number_from(argv[1], 4) : number_from(std::getenv("KORVANE_POWER_TRIALS"), 4);
  const uint64_t seed = argc > 2 ? number_from(argv[2], 1) : number_from(std::getenv("KORVANE_POWER_SEED"), 20261226);
  korvane::Campaign campaign(KORVANE_INSTALL_HOST,
                             std::filesystem::path("/dev/shm") / fmt::format("korvane-power-{}", ::getpid()));
  if (const std::string why = campaign.prepare(); !why.empty()) {
    campaign.remove_images();
    std::printf("power-loss campaign skipped: %s\n", why.c_str());
    return korvane::kSkipped;
  }
  const int code = korvane::campaign::run_trials("power-loss campaign", trials, seed,
                                                 [&](uint64_t trial, std::string& summary) {
                                                   return campaign.run_trial(trial, summary);
                                                 });
  campaign.remove_images();
  return code;
}
