#include "core/session_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/client.h"
#include "core/config.h"
#include "core/launcher.h"
#include "proto/json_file.h"
#include "proto/manifest.h"
#include "proto/records.h"

namespace korvane {

std::filesystem::path session_file_path(const std::filesystem::path& data_dir,
                                        std::string_view game) {
  std::string name(game);
  if (is_reserved_name(name)) name += '_';
  return data_dir / "sessions" / (name + ".json");
}

namespace {

// The folder of session files holds tickets: it is made private (0700), and
// a link or a file in its place is refused rather than followed.
Status make_private_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno();
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return fail_errno();
  if (!S_ISDIR(info.st_mode)) {
    return fail(CoreError::io(path_text(folder) + " is not a folder", ENOTDIR));
  }
  if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return fail_errno();
  return {};
}

// The profile and a fresh ticket from the service, into `session`.
Status fetch_online(Launcher& launcher, const std::string& game, SessionFile& session) {
  auto me = launcher.me();
  if (!me) return fail(std::move(me.error()));
  auto ticket = launcher.api()->ticket(game);
  if (!ticket) return fail(std::move(ticket.error()));
  session.user = std::move(me->profile);
  session.ticket = std::move(ticket->ticket);
  session.ticket_expires = ticket->expires_at;
  return {};
}

// The service cannot be reached: the cached profile, and the previous
// file's ticket when it was issued to the same user (its expiry is the
// game's to judge). `offline` is the answer when no profile is cached.
Status fill_offline(const std::filesystem::path& data_dir, const std::filesystem::path& path,
                    CoreError offline, SessionFile& session) {
  auto cached = read_json_file<Profile>(cache_file(data_dir, "profile.json"));
  if (!cached) return fail(std::move(cached.error()));
  if (!*cached) return fail(std::move(offline));
  session.user = std::move(**cached);
  auto old = read_json_file<SessionFile>(path);
  if (old && *old && (*old)->user.uid == session.user.uid) {
    session.ticket = std::move((*old)->ticket);
    session.ticket_expires = (*old)->ticket_expires;
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> write_session_file(Launcher& launcher, const std::string& game) {
  if (!is_valid_game_id(game)) return fail(CoreError::NotInstalled{game});
  const auto& data_dir = launcher.config().data_dir;
  auto path = session_file_path(data_dir, game);

  SessionFile session;
  session.game = game;
  if (auto online = fetch_online(launcher, game, session); !online) {
    if (!online.error().is<CoreError::Offline>()) return fail(std::move(online.error()));
    if (auto cached = fill_offline(data_dir, path, std::move(online.error()), session); !cached) {
      return fail(std::move(cached.error()));
    }
  }

  // A picture that cannot be had leaves the field empty; the game still
  // starts with everything else.
  if (!session.user.picture.empty()) {
    if (auto picture = launcher.cached_picture(session.user.picture)) {
      session.picture_file = path_text(*picture);
    }
  }
  session.service = trim_trailing_slashes(launcher.api()->base().href());

  if (auto folder = make_private_folder(path.parent_path()); !folder) {
    return fail(std::move(folder.error()));
  }
  if (auto written = write_json_file(path, session, 0600); !written) {
    return fail(std::move(written.error()));
  }
  return path;
}

}  // namespace korvane
