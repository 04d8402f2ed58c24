/*
 * Builds each store error through the core maker, under kind Store.
 */
#include "matrix/store/store_error.h"

#include "matrix/core/error.h"

namespace mx::store {

kivo::Error store_error(std::string text) { return mx::make_error(mx::ErrorKind::Store, std::move(text)); }

}  // namespace mx::store
