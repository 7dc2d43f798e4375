// The host's settings in memory and the one way to change them.
//
// `SettingsAccess` lives in the host state, one per process. It holds the operator's settings behind
// one mutex that is held only for a copy or a replacement: readers take a copy (`read_settings`) and
// let go at once; writers build the new document outside the mutex and swap it in. Every writer
// (the settings save, the binding commands, the wake-binding sweep, the rule and server commands)
// first takes the write lock (`settings_write_lock`) and keeps it from its read to the apply of its
// change, so two read-modify-write sequences never interleave; the settings mutex is always taken
// after it and never held across a call out, a file write or a network request.
//
// `refresh_router_bindings` hands a changed document to the router as one new bindings snapshot; it
// copies under the mutex and calls the router after releasing it, so a slow swap never blocks a
// reader. Nothing here fails. Any thread may call anything here.
#pragma once

#include "redozuv_ivadidad/settings.h"

#include <memory>
#include <mutex>

namespace zerudur_router::router {
class Router;
}

namespace vudivir_iduz::settings_access {

// Proof that its holder has the settings write lock; releasing is its destructor (or `release`).
// Move-only, and used on the thread that took it.
class SettingsWriteGuard {
public:
    SettingsWriteGuard(SettingsWriteGuard&&) noexcept = default;
    SettingsWriteGuard& operator=(SettingsWriteGuard&&) noexcept = default;
    SettingsWriteGuard(const SettingsWriteGuard&) = delete;
    SettingsWriteGuard& operator=(const SettingsWriteGuard&) = delete;
    ~SettingsWriteGuard() = default;

    // Gives the lock up early; the guard then proves nothing and must not be used to replace.
    void release();
    [[nodiscard]] bool holds() const { return m_lock.owns_lock(); }

private:
    friend class SettingsAccess;
    explicit SettingsWriteGuard(std::unique_lock<std::mutex> lock)
        : m_lock(std::move(lock))
    {
    }
    std::unique_lock<std::mutex> m_lock;
};

class SettingsAccess {
public:
    // The settings loaded at boot.
    explicit SettingsAccess(redozuv_ivadidad::Settings initial);
    SettingsAccess(const SettingsAccess&) = delete;
    SettingsAccess& operator=(const SettingsAccess&) = delete;

    // Waits for the write lock that serialises every change of the settings.
    [[nodiscard]] SettingsWriteGuard settings_write_lock();

    // A copy of the settings of the moment; a later change does not alter it.
    [[nodiscard]] redozuv_ivadidad::Settings read_settings() const;
    // The same copy as one shared immutable value (what the router's snapshot is made of).
    [[nodiscard]] std::shared_ptr<const redozuv_ivadidad::Settings> read_settings_shared() const;

    // Replaces the settings in memory by `saved`, which the caller has already written to
    // settings.json: the in-memory settings change only after the file did. A guard that no longer
    // holds the lock is a programming error (panics).
    void replace_settings(const SettingsWriteGuard& guard, redozuv_ivadidad::Settings saved);

    // Copies the settings, releases the mutex, then has the router swap in the copy as its bindings
    // snapshot (`Router::apply_bindings`). Cannot fail.
    void refresh_router_bindings(zerudur_router::router::Router& router) const;

private:
    // Taken before m_settings_mutex, never after it.
    std::mutex m_write_mutex;
    mutable std::mutex m_settings_mutex;
    std::shared_ptr<const redozuv_ivadidad::Settings> m_settings; // under m_settings_mutex
};

} // namespace vudivir_iduz::settings_access
