// A host's view of the shared library: linked against it alone, with only the
// public header.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "qzcomm.h"

namespace {

std::string Demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(name);
}

TEST(SharedLibrary, ClientEndpointCarriesItsTypeNameAcrossTheBoundary) {
  IQZComm* comm = QZComm_CreateClient(COMM_SOCKET, nullptr);
  ASSERT_NE(comm, nullptr);
  EXPECT_EQ(Demangled(typeid(*comm).name()), "CRawSocketClient");
  // The interface's own type information is usable on the host side too.
  EXPECT_NE(dynamic_cast<IQZComm*>(comm), nullptr);
  EXPECT_EQ(comm->GetState(), STATE_IDLE);
  QZComm_Release(comm);
}

// Through the header `delete endpoint` does not compile, and no compiler adds
// destructor slots of its own: slot 9 is the one deleter.
TEST(SharedLibrary, EndpointsCannotBeDeletedThroughTheHeader) {
  static_assert(!std::is_destructible_v<IQZComm>);
  static_assert(!std::has_virtual_destructor_v<IQZComm>);
  static_assert(sizeof(IQZComm) == sizeof(void*), "the table pointer alone");
  SUCCEED();
}

TEST(SharedLibrary, UnknownKindsGiveNullAndReleaseIgnoresNull) {
  EXPECT_EQ(QZComm_CreateClient(1, nullptr), nullptr);
  EXPECT_EQ(QZComm_CreateServer(-1, nullptr), nullptr);
  QZComm_Release(nullptr);
}

} // namespace
