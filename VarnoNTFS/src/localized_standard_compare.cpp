#include "localized_standard_compare.h"

#include <memory>

#include <unicode/coll.h>
#include <unicode/locid.h>

namespace varno {

namespace {

// The collator of the current locale, made once and afterwards only compared
// with (which is safe from any thread). The C and POSIX locales would give
// byte order, which sorts every capital before every small letter; they get
// the root order instead. Secondary strength: letters that differ only in
// case compare equal, accents still count.
const icu::Collator* finderCollator() {
  static std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
    std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !made) {
      status = U_ZERO_ERROR;
      made.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (made) {
      status = U_ZERO_ERROR;
      made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
      made->setStrength(icu::Collator::SECONDARY);
    }
    return made;
  }();
  return collator.get();
}

}  // namespace

int localizedStandardCompare(std::string_view a, std::string_view b) {
  const icu::Collator* collator = finderCollator();
  if (!collator) return a.compare(b);
  UErrorCode status = U_ZERO_ERROR;
  auto result = collator->compareUTF8(icu::StringPiece(a.data(), int32_t(a.size())),
                                      icu::StringPiece(b.data(), int32_t(b.size())), status);
  if (U_FAILURE(status)) return a.compare(b);
  return result;
}

}  // namespace varno
