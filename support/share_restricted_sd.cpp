#include "support/share_restricted_sd.h"

#include <cerrno>
#include <cstdio>

namespace kez {

CShareRestrictedSD::CShareRestrictedSD() {
  attributes_.everyoneFullAccess = true;
  // Of the Windows steps only the allocation of the list can fail here;
  // its failure line is the one printed.
  allocator_ = GetPlatform();
  errno = 0;
  void* block = allocator_->AllocZeroed(sizeof(AccessList));
  if (block == nullptr) {
    std::printf("HeapAlloc()   failed   with   error   %d\n",
                errno != 0 ? errno : ENOMEM);
    std::fflush(stdout);
    return;
  }
  acl_ = static_cast<AccessList*>(block);
  acl_->revision = 2;
  acl_->entryCount = 1;
  acl_->entries[0].mask = kGenericAll;
  acl_->entries[0].trustee = kWorldIdentifier;
}

CShareRestrictedSD::~CShareRestrictedSD() {
  if (acl_ != nullptr) allocator_->Free(acl_);
}

}  // namespace kez
