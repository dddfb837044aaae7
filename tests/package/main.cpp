// Uses installed headers only; fails to build when a public header needs a private one.
#include <Korvi/korvierror.h>
#include <Korvi/korviomemoglobal.h>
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
