#pragma once
// Include this where a coroutine awaits a QCoro::Task<kivo::Result<T>>.
// QCoro's debug assertion compares an awaited handle with nullptr. For a task of kivo::Result<T>
// that comparison otherwise pulls in std::expected's converting operator== (for T = ordered_json
// or shared_ptr), and g++ 12 fails on a noexcept clause that depends on itself. A closer
// match, found by ADL, settles it.
#include <coroutine>
#include <cstddef>

#include <qcoro/qcorotask.h>

#include "core/error.h"

namespace kivo {

template <class T>
inline bool operator==(const std::coroutine_handle<QCoro::detail::TaskPromise<Result<T>>>& h, std::nullptr_t) noexcept {
    return !h;
}

}  // namespace kivo
