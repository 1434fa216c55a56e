// The install job's engine half: bringing one install folder to a signed
// build. The signed manifest is fetched and checked against the trusted
// publisher keys, the path lengths and the free space are checked, and the
// build is assembled in <install>/staging/<version> beside the installed one:
// unchanged files are reused from the installed version (linked or copied)
// and checked, the rest are downloaded. staging.json records the staging so that an interrupted job
// resumes where it stopped; nothing is cleaned up after a failure.
//
// `Launcher::run_job` (core/install_job.cc) wraps this with the game's lock
// and hands the finished staging to `Launcher::finish_update`.
//
// Thread safety: free functions without state. The caller holds the game's
// lock, so no other work touches the install folder meanwhile.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/download.h"
#include "core/engine.h"
#include "core/runtime.h"
#include "proto/error.h"
#include "proto/manifest.h"
#include "proto/records.h"

namespace korvane {

// A signed manifest as received, and the manifest it was checked to be.
struct VerifiedManifest {
  SignedManifest signed_manifest;
  Manifest manifest;
};

// Judges a received signed manifest: its signature under one of the trusted
// keys, its text a valid manifest, and its game, platform and version exactly
// the expected ones. Any refusal is CoreError::Unverified{game, the build's
// version}; the reason is not kept.
Result<Manifest> check_signed_manifest(const Engine& engine, const std::string& game,
                                       const Build& build, const SignedManifest& signed_manifest);

// Fetches the build's signed manifest and judges it. Errors of the request
// (offline, the service's refusals) are passed on unchanged.
Result<VerifiedManifest> fetch_verified_manifest(const Engine& engine, const std::string& game,
                                                 const Build& build);

// Reuses the installed files that the new build shares in the staging
// folder, each checked by its SHA-256, on a few threads at once (files of
// the same content on the same thread, one after another: they share their
// work file). With `link` a file is given a second name in the staging
// folder where it can be (`link_verified`), else it is copied. A file
// already staged is skipped (with `nothing_staged` the caller knows that
// none is, and none is looked for); those that cannot be reused are
// appended to `download` instead, in plan order. The first error in plan
// order is answered. Nothing is flushed file by file: the install job
// flushes the staged tree once before staging is complete.
Status copy_reused_files(std::span<const FilePlan::Reuse> reuse,
                         const std::filesystem::path& old_version,
                         const std::filesystem::path& staging,
                         const std::filesystem::path& downloads,
                         std::vector<const FileEntry*>& download, bool link = false,
                         bool nothing_staged = false);

// Tells the install job whether the installed build may have run: a number
// that changes every time the game starts, none while it runs. Installed
// files are reused by linking only while it keeps the value it had when the
// job began, up to the moment staging is recorded complete (read then under
// the apply lock, which every start takes; a start applies a complete
// staging before the game runs, so the old build never runs again while it
// shares files with the new one). Otherwise they are copied. Empty: copied.
using PlayStamp = std::function<std::optional<uint64_t>()>;

// Clears the staging of a build that is not the one to install, under
// `apply_lock` (the launcher's apply lock; the caller holds the game's lock,
// not the state lock). A superseded staged build may be complete, and a
// switch-over from play or from a game's exit, which holds only the apply
// lock, could otherwise move it into versions/ while it is being removed:
// the removal would go on emptying the build that state.json then names.
Status clear_superseded_staging(const std::filesystem::path& install, std::mutex& apply_lock);

// Stages the build in `install` completely (staging.json complete true), or
// fails leaving what it wrote for the next job to resume. A staging of
// another build is cleared under `apply_lock` first.
Status install_build(const Engine& engine, const std::string& game, const Build& build,
                     const std::filesystem::path& install, ProgressSink& sink,
                     const CancelToken& token, std::mutex& apply_lock,
                     const PlayStamp& play_stamp = {});

}  // namespace korvane
