#include "ui/messages/MessageIcons.h"

#include <QPainter>
#include <QSvgRenderer>

namespace parlen::message_icons {

namespace {
const char* shape(Symbol symbol)
{
    switch (symbol) {
    case Symbol::envelope:
        return R"(<rect x="3" y="5" width="18" height="14" rx="2"/><path d="M3 7l9 6 9-6"/>)";
    case Symbol::envelopeOpen:
        return R"(<path d="M3 10l9-6 9 6v9a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/><path d="M3 10l9 6 9-6"/>)";
    case Symbol::envelopeBadge:
        return R"(<rect x="3" y="7" width="15" height="12" rx="2"/><path d="M3 9l7.5 5 7.5-5"/><circle cx="19" cy="5" r="3" fill="COLOR" stroke="none"/>)";
    case Symbol::refresh:
        return R"(<path d="M20 12a8 8 0 1 1-2.34-5.66"/><path d="M20 4v5h-5"/>)";
    case Symbol::checkCircle:
        return R"(<circle cx="12" cy="12" r="9"/><path d="M8 12.5l3 3 5-6"/>)";
    case Symbol::trash:
        return R"(<path d="M4 7h16"/><path d="M9 7V4h6v3"/><path d="M6 7l1 13h10l1-13"/><path d="M10 11v5M14 11v5"/>)";
    case Symbol::chevronDown:
        return R"(<path d="M6 9l6 6 6-6"/>)";
    case Symbol::chevronUp:
        return R"(<path d="M6 15l6-6 6 6"/>)";
    case Symbol::trophy:
        return R"(<path d="M8 4h8v6a4 4 0 0 1-8 0z" fill="COLOR"/><path d="M8 6H5a3 3 0 0 0 3 5"/><path d="M16 6h3a3 3 0 0 1-3 5"/><path d="M12 14v4"/><path d="M8 20h8"/>)";
    case Symbol::megaphone:
        return R"(<path d="M4 10v4h3l8 5V5L7 10z" fill="COLOR"/><path d="M18 9a4 4 0 0 1 0 6"/>)";
    case Symbol::info:
        return R"(<circle cx="12" cy="12" r="9"/><path d="M12 11v6"/><circle cx="12" cy="7.5" r="1.2" fill="COLOR" stroke="none"/>)";
    case Symbol::arrowDownCircle:
        return R"(<circle cx="12" cy="12" r="9"/><path d="M12 7v9"/><path d="M8 12l4 4 4-4"/>)";
    case Symbol::external:
        return R"(<path d="M14 4h6v6"/><path d="M20 4l-9 9"/><path d="M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5"/>)";
    case Symbol::warning:
        return R"(<path d="M12 3l10 18H2z" fill="COLOR"/><path d="M12 10v5" stroke="white"/><circle cx="12" cy="18" r="1" fill="white" stroke="none"/>)";
    }
    return "";
}
} // namespace

QPixmap pixmap(Symbol symbol, const QColor& color, int size, qreal devicePixelRatio)
{
    const QString colour = color.name(QColor::HexRgb);
    QString svg = QStringLiteral(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="COLOR" )"
                                 R"(stroke-width="2" stroke-linecap="round" stroke-linejoin="round">)")
        + QString::fromLatin1(shape(symbol)) + QStringLiteral("</svg>");
    svg.replace(QStringLiteral("COLOR"), colour);
    QSvgRenderer renderer(svg.toUtf8());
    const int pixels = qRound(size * devicePixelRatio);
    QPixmap result(pixels, pixels);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing);
    if (color.alpha() < 255)
        painter.setOpacity(color.alphaF());
    renderer.render(&painter);
    painter.end();
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

} // namespace parlen::message_icons
