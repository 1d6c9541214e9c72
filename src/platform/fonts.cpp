#include "platform/fonts.h"

#include <QFont>
#include <QStringList>

void UseFontSubstitutes() {
#ifdef Q_OS_WIN
    // The bitmap face is not always there to Qt (Wine has none): its TrueType successor, the
    // dialog faces, then any sans-serif face, never the serif default.
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Tahoma"),
                                QStringLiteral("Segoe UI"), QStringLiteral("Arial"),
                                QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
#else
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                                QStringLiteral("DejaVu Sans")});
#endif
}
