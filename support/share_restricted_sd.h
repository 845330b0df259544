// CShareRestrictedSD: the access with which the recycle side creates its
// machine-wide mutexes, so that every process that loads the library,
// whatever account it runs under, can open and wait on them.
//
// On Windows this is a security descriptor whose discretionary list has one
// entry: generic-all for everyone.  On Linux the access list keeps that one
// entry (so it can be inspected), and the attributes handed to mutex
// creation are MutexSecurity{everyoneFullAccess = true}: the lock object is
// created readable and writable by every user whatever the umask.
//
// Built once in the constructor and only read afterwards; not copied.
#ifndef SUPPORT_SHARE_RESTRICTED_SD_H_
#define SUPPORT_SHARE_RESTRICTED_SD_H_

#include <cstdint>

#include "platform/platform.h"

namespace kez {

// The generic-all access right and the world ("everyone") identifier.
constexpr uint32_t kGenericAll = 0x10000000u;
constexpr uint32_t kWorldIdentifier =
    0x00000101u;  // S-1-1-0, authority 1, sub-authority 0

struct AccessAllowedEntry {
  uint32_t mask;     // kGenericAll
  uint32_t trustee;  // kWorldIdentifier
};

struct AccessList {
  uint32_t revision;    // 2
  uint32_t entryCount;  // 1
  AccessAllowedEntry entries[1];
};

class CShareRestrictedSD {
 public:
  // Builds the list; on failure prints one line to the standard output and
  // leaves acl() null.
  CShareRestrictedSD();
  virtual ~CShareRestrictedSD();
  CShareRestrictedSD(const CShareRestrictedSD&) = delete;
  CShareRestrictedSD& operator=(const CShareRestrictedSD&) = delete;

  // The attributes for mutex creation; null when building failed (the
  // caller then creates its mutex with default access).
  MutexSecurity* GetAttributes() {
    return acl_ != nullptr ? &attributes_ : nullptr;
  }

  // The access list (owned by this object), or null.
  const AccessList* acl() const { return acl_; }

 private:
  AccessList* acl_ = nullptr;  // from Platform::AllocZeroed
  Platform* allocator_ = nullptr;
  MutexSecurity attributes_;
};

}  // namespace kez

#endif  // SUPPORT_SHARE_RESTRICTED_SD_H_
