#include <span>

#include "service/host.hpp"

int main(int argc, char** argv) {
  return morvane::service::run_host(std::span<char* const>(argv, argc).subspan(argc > 0 ? 1 : 0));
}
