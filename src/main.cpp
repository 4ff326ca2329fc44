#include "service/host.hpp"

int main() { return morvane::service::run_host(); }
