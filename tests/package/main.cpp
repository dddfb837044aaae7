// Uses installed headers only; fails to build when a public header needs a private one.
#include <Korvi/korvierror.h>
#ifndef KORVI_CONSUMER_CORE_ONLY
#include <Korvi/korviomemoglobal.h>
#endif
#include <Korvi/korviutils.h>

int main()
{
    const KorviError error {QStringLiteral("checked"), {}};
    return KorviUtils::jidToUser(QStringLiteral("alice@example.org/phone"))
                == QStringLiteral("alice")
            && !error.description.isEmpty()
        ? 0
        : 1;
}
