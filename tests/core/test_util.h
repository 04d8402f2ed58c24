#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

// A fresh folder per test, removed afterwards.
#include "support/temp_dir.h"

#include "support/qt_wait.h"
using kivo::test::wait_until;

#include <exception>

#include <QCoroTask>

// The exception a task ends with (nullptr when it succeeds). QCoro::waitFor itself never returns
// when the awaited task throws.
template <class T>
std::exception_ptr error_of(QCoro::Task<T> task) {
    struct Caught {
        std::exception_ptr e;
    };
    return QCoro::waitFor([](QCoro::Task<T> t) -> QCoro::Task<Caught> {
               try {
                   co_await t;
               } catch (...) {
                   co_return Caught{std::current_exception()};
               }
               co_return Caught{};
           }(std::move(task)))
        .e;
}

template <class E>
bool holds(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}
