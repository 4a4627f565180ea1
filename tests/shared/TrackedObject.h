// Test objects that record their own destruction, for the owning containers' tests.
#pragma once

#include <vector>

struct TTracked {
  explicit TTracked(int id, std::vector<int>& freed) : Id(id), Freed(freed) {}
  ~TTracked() { Freed.push_back(Id); }
  int Id;
  std::vector<int>& Freed;
};
