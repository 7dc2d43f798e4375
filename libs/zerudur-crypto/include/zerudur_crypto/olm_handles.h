// Opaque owners of the Olm library's objects. Their layout and every call on them stay inside
// src/olm/olm_engine.cpp, the one file that sees the library, so a replacement (an Olm of our own,
// checked against libolm in tests) touches no caller. The deleters clear the object's secrets
// before its memory goes.
#pragma once

#include <memory>

namespace zerudur_crypto::olm {

struct Account;
struct Session;

struct AccountDeleter {
    void operator()(Account* account) const noexcept;
};
struct SessionDeleter {
    void operator()(Session* session) const noexcept;
};

using AccountPtr = std::unique_ptr<Account, AccountDeleter>;
using SessionPtr = std::unique_ptr<Session, SessionDeleter>;

} // namespace zerudur_crypto::olm
