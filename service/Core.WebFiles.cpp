/*
 * Carries the BYTES blob along when a web file's row is loaded or saved, and lends the content to
 * answers as a shared copy.
 */
#include "Core.WebFiles.h"

TCoreWebFileList CoreWebFileList;

std::unique_ptr<TCoreWebFileItem> TCoreWebFileList::LoadItem() {
  auto item = TCoreManagedObjectList<TCoreWebFileItem>::LoadItem();
  item->Bytes = managed_detail::Database().GetFieldByNameAsBlob("BYTES");
  return item;
}

void TCoreWebFileList::BindParams(const TCoreWebFileItem& item) {
  TCoreManagedObjectList<TCoreWebFileItem>::BindParams(item);
  managed_detail::Database().SetParamByNameAsBlob("BYTES", item.Bytes);
}

void TCoreWebFileList::AssignEdit(TCoreWebFileItem& live, const TCoreWebFileItem& copy) {
  TCoreManagedObjectList<TCoreWebFileItem>::AssignEdit(live, copy);
  // Otherwise an answer still being sent would keep the old copy alive, and SharedBytes would hand
  // it to later requests.
  live.ForgetSharedBytes();
}

std::shared_ptr<const std::string> TCoreWebFileItem::SharedBytes() const {
  std::shared_ptr<const std::string> shared = FShared.lock();
  if (!shared) {
    shared = std::make_shared<const std::string>(Bytes.begin(), Bytes.end());
    // Only a weak reference is kept, so the copy is freed with its last holder.
    FShared = shared;
  }
  return shared;
}
