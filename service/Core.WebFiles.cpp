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
