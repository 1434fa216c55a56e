// The account operations of the launcher: the account state and its change
// events, the profile cache, the guard that turns the service's rejections of
// this device into account states, joining a profile (register, link,
// recover, with a fresh key when the old one was rejected) and the profile
// and device operations. Every call waits on the network: callers run them
// as tasks, never on the GUI thread. No launcher lock is held across a wait.
#include "core/device_key.h"
#include "core/launcher.h"
#include "proto/codes.h"
#include "proto/json_file.h"

namespace korvane {
namespace {

bool same_account(const AccountState& a, const AccountState& b) {
  if (a.value.index() != b.value.index()) return false;
  const auto* pa = a.as<AccountState::SignedIn>();
  const auto* pb = b.as<AccountState::SignedIn>();
  if (pa == nullptr || pb == nullptr) return true;
  return pa->profile.uid == pb->profile.uid && pa->profile.username == pb->profile.username &&
         pa->profile.picture == pb->profile.picture;
}

}  // namespace

AccountState Launcher::account() { return lock_state()->account; }

void Launcher::set_account(AccountState next) {
  bool changed;
  {
    auto state = lock_state();
    changed = !same_account(state->account, next);
    state->account = std::move(next);
  }
  if (changed) emit(LauncherEvent::Account{});
}

void Launcher::save_profile(const Profile& profile) {
  // The cache only speeds up the next start; the state is what counts.
  (void)write_json_file(cache_file(config_.data_dir, "profile.json"), profile);
  set_account(AccountState::SignedIn{profile});
}

void Launcher::check_rejection(const std::string& captured_key, const CoreError& error) {
  const auto* service = error.as<CoreError::Service>();
  if (service == nullptr) return;
  std::optional<AccountState> next;
  bool remember_key = false;
  if (service->error == "unknown_device") {
    next = AccountState::NoProfile{};
  } else if (service->error == "device_revoked") {
    next = AccountState::Removed{};
    remember_key = true;
  } else if (service->error == "banned") {
    next = AccountState::Banned{};
    remember_key = true;
  } else {
    return;
  }
  // The key was replaced while the call ran: the answer is about a key that
  // is no longer ours.
  if (api_->public_key() != captured_key) return;
  if (remember_key) lock_state()->rejected_key = captured_key;
  set_account(std::move(*next));
}

Result<Me> Launcher::me() {
  auto me = guarded([&] { return api_->me(); });
  if (me) save_profile(me->profile);
  return me;
}

Result<AccountState> Launcher::refresh_account() {
  auto me = this->me();
  if (!me) {
    const auto* service = me.error().as<CoreError::Service>();
    bool rejection = service != nullptr &&
                     (service->error == "banned" || service->error == "unknown_device" ||
                      service->error == "device_revoked");
    if (!rejection) return fail(std::move(me.error()));
  }
  return account();
}

Result<std::shared_ptr<Api>> Launcher::fresh_api() {
  std::string current = api_->public_key();
  bool rejected;
  {
    auto state = lock_state();
    rejected = state->rejected_key && *state->rejected_key == current;
  }
  if (!rejected) return std::shared_ptr<Api>();
  auto fresh = Api::create(config_.service, DeviceKey::generate(), config_.http);
  if (!fresh) return fail(std::move(fresh.error()));
  return std::move(*fresh);
}

Status Launcher::adopt_api(std::shared_ptr<Api> fresh) {
  DeviceKey key = fresh->device_key();
  if (auto written = write_device_key(data_file(config_.data_dir, "device.key"), key); !written) {
    return written;
  }
  api_->set_device_key(std::move(key));
  api_->set_session(fresh->session());
  lock_state()->rejected_key.reset();
  return {};
}

// The common path of register and redeem: the join runs on a fresh client
// when the current key was rejected, else on the shared one; a fresh key is
// adopted only once the service accepted it.
Status Launcher::join_with(std::shared_ptr<Api> fresh,
                           const std::function<Result<Session>(Api&, const std::string&)>& join) {
  Api& client = fresh ? *fresh : *api_;
  std::string name = device_name();
  auto session = guarded([&] { return join(client, name); });
  if (!session) return fail(std::move(session.error()));
  if (fresh) return adopt_api(std::move(fresh));
  return {};
}

Result<Profile> Launcher::register_profile(const std::string& invite, const std::string& username) {
  auto fresh = fresh_api();
  if (!fresh) return fail(std::move(fresh.error()));
  auto joined = join_with(std::move(*fresh), [&](Api& client, const std::string& name) {
    return client.register_profile(invite, username, name);
  });
  if (!joined) return fail(std::move(joined.error()));
  auto me = this->me();
  if (!me) return fail(std::move(me.error()));
  return std::move(me->profile);
}

Result<Profile> Launcher::redeem(const std::string& code) {
  auto fresh = fresh_api();
  if (!fresh) return fail(std::move(fresh.error()));
  // The parse only chooses the request; the service gets the text as typed.
  auto parsed = parse_code(code);
  bool recover = parsed && parsed->kind == CodeKind::Recover;
  auto joined = join_with(std::move(*fresh), [&](Api& client, const std::string& name) {
    return recover ? client.recover(code, name) : client.link(code, name);
  });
  if (!joined) return fail(std::move(joined.error()));
  auto me = this->me();
  if (!me) return fail(std::move(me.error()));
  return std::move(me->profile);
}

Result<Me> Launcher::update_me(ProfileUpdate update) {
  auto me = guarded([&] { return api_->update_me(update); });
  if (me) save_profile(me->profile);
  return me;
}

Result<Me> Launcher::rename(const std::string& username) {
  ProfileUpdate update;
  update.username = username;
  return update_me(std::move(update));
}

Result<Me> Launcher::rename_device(const std::string& name) {
  ProfileUpdate update;
  update.device_name = name;
  return update_me(std::move(update));
}

Result<Me> Launcher::set_picture(std::vector<uint8_t> image) {
  std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
  auto set = guarded([&] { return api_->set_picture(bytes); });
  if (!set) return fail(std::move(set.error()));
  return me();
}

Result<Me> Launcher::clear_picture() {
  auto cleared = guarded([&] { return api_->clear_picture(); });
  if (!cleared) return fail(std::move(cleared.error()));
  return me();
}

Result<IssuedCode> Launcher::create_link_code() {
  return guarded([&] { return api_->create_link_code(); });
}

Result<Me> Launcher::remove_device(int64_t id) {
  auto removed = guarded([&] { return api_->remove_device(id); });
  if (!removed) return fail(std::move(removed.error()));
  return me();
}

}  // namespace korvane
