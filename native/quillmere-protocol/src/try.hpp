#pragma once
// Early return of a decode error: `QM_TRY(auto x, reader.u32());`
#define QM_TRY_CAT2(a, b) a##b
#define QM_TRY_CAT(a, b) QM_TRY_CAT2(a, b)
#define QM_TRY_IMPL(tmp, decl, expr)             \
  auto tmp = (expr);                             \
  if (!tmp) return std::unexpected(tmp.error()); \
  decl = std::move(*tmp)
#define QM_TRY(decl, expr) QM_TRY_IMPL(QM_TRY_CAT(qm_try_, __LINE__), decl, expr)
