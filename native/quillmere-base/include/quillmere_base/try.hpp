#pragma once
// Early return of an error from a std::expected, so the happy path reads straight:
//
//   QM_TRY(auto header, reader.u32());   // declares header from the value, or returns the error
//   QM_TRY(e.scan_code, reader.u16());   // assigns to an existing object
//   QM_TRY_VOID(store.save(record));     // a std::expected<void, E>
//
// The error is returned as std::unexpected(error), so it converts to the caller's
// error type where the caller's std::expected allows. QM_CO_TRY and QM_CO_TRY_VOID
// are the same for coroutines (co_return). The expression is evaluated once, into
// a named local.
#include <expected>
#include <utility>

// NOLINTBEGIN(bugprone-macro-parentheses): `decl` is a declaration and `ret` a keyword.
#define QM_TRY_CAT2(a, b) a##b
#define QM_TRY_CAT(a, b) QM_TRY_CAT2(a, b)
#define QM_TRY_IMPL(ret, tmp, decl, expr)                 \
  auto tmp = (expr);                                       \
  if (!tmp) ret std::unexpected(std::move(tmp).error());   \
  decl = std::move(*tmp)
#define QM_TRY_VOID_IMPL(ret, tmp, expr) \
  if (auto tmp = (expr); !tmp) ret std::unexpected(std::move(tmp).error())

#define QM_TRY(decl, expr) QM_TRY_IMPL(return, QM_TRY_CAT(qm_try_, __LINE__), decl, expr)
#define QM_TRY_VOID(expr) QM_TRY_VOID_IMPL(return, QM_TRY_CAT(qm_try_, __LINE__), expr)
#define QM_CO_TRY(decl, expr) QM_TRY_IMPL(co_return, QM_TRY_CAT(qm_try_, __LINE__), decl, expr)
#define QM_CO_TRY_VOID(expr) QM_TRY_VOID_IMPL(co_return, QM_TRY_CAT(qm_try_, __LINE__), expr)
// NOLINTEND(bugprone-macro-parentheses)
