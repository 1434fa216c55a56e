// The status of a game for the page: its install folder's files combined
// with one consistent view of the launcher's state. The files' part comes
// from StatusFiles, which reads a file again only once it changed.
//
// The page asks for every game's status after almost every event, on the
// window's thread, and most games of a large catalog show nothing but the
// catalog's build. So the answer is put together from members kept from the
// last answer: the run of the catalog's games, kept while the catalog lists
// the same ids with the same builds, and each other game's member, kept with
// the status it was written from. Every member is the JSON form of the
// game's status, written by the records' own writer.
#include <algorithm>
#include <string_view>

#include "core/launcher.h"

namespace korvane {
namespace {

// The fields that come straight from the state's sets and maps.
void take_state_fields(const LauncherState& state, const std::string& game, GameStatus& status) {
  if (auto bytes = state.progress.find(game); bytes != state.progress.end()) {
    status.progress = std::pair{bytes->second.done, bytes->second.total};
  }
  status.running = state.running.contains(game);
  if (auto version = state.unverified.find(game); version != state.unverified.end()) {
    status.unverified = version->second;
  }
}

void take_files(const InstallFiles& files, GameStatus& status) {
  status.installed = files.installed;
  status.ready = files.ready;
}

bool is_queued(const LauncherState& state, std::string_view game) {
  return std::find(state.queue.begin(), state.queue.end(), game) != state.queue.end();
}

}  // namespace

Result<GameStatus> Launcher::status(const std::string& game) {
  GameStatus status;
  // The files are read without the state lock; only the state fields below
  // need one view.
  std::optional<StatusFiles::Request> folder;
  {
    auto state = lock_state();
    if (const auto* library = library_of(*state, game)) folder = {game, *library};
  }
  if (folder) {
    auto files = status_files_.read({&*folder, 1});
    if (!files) return fail(std::move(files.error()));
    take_files(*files->front(), status);
  }
  auto state = lock_state();
  if (auto build = latest_build(*state, game)) status.latest = build->version;
  status.queued = is_queued(*state, game);
  take_state_fields(*state, game, status);
  return status;
}

void Launcher::refresh_listed_statuses(const LauncherState& state) {
  ListedStatuses& kept = listed_statuses_;
  const std::vector<Game> none;
  const std::vector<Game>& games = state.catalog ? state.catalog->games : none;
  const std::optional<Platform> platform =
      config_.platform ? Platform::from_name(*config_.platform) : std::nullopt;
  // The build version an entry lists for this computer, whatever its id.
  auto version = [&](const Game& game) -> const std::string* {
    const Build* build = platform ? game.build(*platform) : nullptr;
    return build ? &build->version : nullptr;
  };
  bool same = kept.made && kept.ids.size() == games.size();
  for (size_t i = 0; same && i < games.size(); ++i) {
    const std::string* listed = version(games[i]);
    same = games[i].id == kept.ids[i] && (listed ? kept.versions[i] == *listed : !kept.versions[i]);
  }
  if (same) return;

  kept = ListedStatuses{};
  kept.made = true;
  std::vector<size_t> order(games.size());
  for (size_t i = 0; i < games.size(); ++i) {
    order[i] = i;
    kept.ids.push_back(games[i].id);
    const std::string* listed = version(games[i]);
    kept.versions.push_back(listed ? std::optional(*listed) : std::nullopt);
  }
  // By id; of equal ids the first entry first, and only that one counts.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return games[a].id < games[b].id; });
  order.erase(std::unique(order.begin(), order.end(),
                          [&](size_t a, size_t b) { return games[a].id == games[b].id; }),
              order.end());
  json::Writer w(false);
  for (const size_t i : order) {
    ListedStatuses::Listed entry;
    entry.id = games[i].id;
    if (const Build* build = build_for_this_computer(games[i])) entry.latest = build->version;
    if (!kept.listed.empty()) w.raw(",");
    entry.begin = w.out().size();
    w.member(entry.id, true);
    GameStatus status;
    status.latest = entry.latest;
    // Nothing but text and bools: writing cannot fail.
    (void)json::Codec<GameStatus>::write(w, status);
    entry.end = w.out().size();
    kept.listed.push_back(std::move(entry));
  }
  kept.text = std::move(w.out());
}

Result<std::string> Launcher::statuses_json() {
  // 1. The installed games with their libraries, under the lock.
  std::vector<std::string> installed;
  std::vector<StatusFiles::Request> folders;
  {
    auto state = lock_state();
    for (const auto& [game, library] : state->installs) {
      installed.push_back(game);
      if (library_of(*state, game)) folders.push_back({game, library});
    }
  }
  // 2. Their files, in id order and without the lock: the first that
  //    cannot be read is the answer. Only installed games have files.
  auto files = status_files_.read(folders);
  if (!files) return fail(std::move(files.error()));
  status_files_.keep_only(installed);

  // 3. The catalog's games and every state field, in one critical section.
  auto state = lock_state();
  refresh_listed_statuses(*state);
  const ListedStatuses& listed = listed_statuses_;
  // The games whose status may show more than the catalog's build, by id:
  // the installed ones, and the listed ones the state's sets and maps name.
  std::vector<std::string_view> others;
  auto first_listed_from = [&](size_t from, std::string_view game) {
    return static_cast<size_t>(
        std::lower_bound(listed.listed.begin() + static_cast<ptrdiff_t>(from), listed.listed.end(), game,
                         [](const auto& entry, std::string_view id) { return entry.id < id; }) -
        listed.listed.begin());
  };
  auto consider = [&](std::string_view game) {
    const size_t at = first_listed_from(0, game);
    if (at < listed.listed.size() && listed.listed[at].id == game) others.push_back(game);
  };
  for (const auto& game : state->queue) consider(game);
  for (const auto& [game, bytes] : state->progress) consider(game);
  for (const auto& game : state->running) consider(game);
  for (const auto& [game, version] : state->unverified) consider(game);
  others.insert(others.end(), installed.begin(), installed.end());
  std::sort(others.begin(), others.end());
  others.erase(std::unique(others.begin(), others.end()), others.end());

  json::Writer w(false);
  w.out().reserve(listed.text.size() + 512 * others.size() + 2);
  w.open('{');
  bool first = true;
  auto append = [&](std::string_view members) {
    if (!first) w.raw(",");
    w.raw(members);
    first = false;
  };
  // The listed members from `from` up to the first at or after `game`, as
  // they were written: one piece of text.
  size_t next_listed = 0;
  auto append_listed_before = [&](std::optional<std::string_view> game) {
    const auto& all = listed.listed;
    const size_t until = game ? first_listed_from(next_listed, *game) : all.size();
    if (until > next_listed) {
      append(std::string_view(listed.text).substr(all[next_listed].begin, all[until - 1].end - all[next_listed].begin));
    }
    next_listed = until;
  };
  decltype(status_members_) members;
  size_t next_folder = 0;
  for (const std::string_view other : others) {
    append_listed_before(other);
    StatusMember member;
    const std::string game(other);
    GameStatus& rest = member.rest;
    if (next_listed < listed.listed.size() && listed.listed[next_listed].id == game) {
      rest.latest = listed.listed[next_listed++].latest;
    }
    while (next_folder < folders.size() && folders[next_folder].game < game) ++next_folder;
    if (next_folder < folders.size() && folders[next_folder].game == game) {
      member.files = (*files)[next_folder];
    }
    rest.queued = is_queued(*state, game);
    take_state_fields(*state, game, rest);
    auto kept = status_members_.extract(game);
    if (!kept.empty() && kept.mapped().files == member.files && kept.mapped().rest == rest) {
      append(kept.mapped().text);
      members.insert(std::move(kept));
      continue;
    }
    GameStatus status = rest;
    if (member.files) take_files(*member.files, status);
    json::Writer one(false);
    one.member(game, true);
    if (!json::Codec<GameStatus>::write(one, status)) return fail(CoreError::io(one.error()));
    member.text = std::move(one.out());
    append(member.text);
    members.emplace(game, std::move(member));
  }
  append_listed_before(std::nullopt);
  w.close('}', !first);
  status_members_ = std::move(members);
  return std::move(w.out());
}

}  // namespace korvane
