// The invoice tests' sandboxed database fixture, built into this executable too.
#include "../invoices/core_fixture.cpp"
