/*
 * Computes each frame of a reaction burst with plain arithmetic and paints its particles.
 * burstKindOf picks a kind from the emoji. reactionBurstFrame turns the kind, the progress, the
 * origin and the box size into a BurstFrame, and burstParticleShape gives each particle its
 * outline. ReactionBurstParticles holds the emoji, progress and origin, and every setter and every
 * size change goes through recompute(). recompute() rebuilds the frame, schedules a repaint and
 * emits frameChanged, so the glyph properties read the new frame. paint() draws only the particles
 * that are present in the stored frame.
 */
#include "ui/app/reaction_burst.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QColor>
#include <QPainter>

namespace hushwren {

namespace {

constexpr double kPi = std::numbers::pi;

// Rejects NaN, infinities, zero and negatives, so a box with any such side gives no frame.
bool finitePositive(double v) { return std::isfinite(v) && v > 0; }

// lo..hi for lo <= hi (never asserts on a reversed range).
double clampTo(double v, double lo, double hi) { return std::max(lo, std::min(v, hi)); }

}  // namespace

// An exact match of the whole string, checked against the heart list, then the laugh list, then
// the confetti list. Any other string, the empty one included, is Sparkle. The lists are static,
// so they are built once.
BurstKind burstKindOf(const QString& emoji) {
    static const QStringList hearts{
        QStringLiteral("\u2665\uFE0F"), QStringLiteral("\u2764\uFE0F"), QStringLiteral("\U0001FA77"),
        QStringLiteral("\U0001F9E1"),   QStringLiteral("\U0001F49B"),   QStringLiteral("\U0001F49A"),
        QStringLiteral("\U0001F499"),   QStringLiteral("\U0001FA75"),   QStringLiteral("\U0001F49C"),
        QStringLiteral("\U0001F90E"),   QStringLiteral("\U0001F5A4"),   QStringLiteral("\U0001FA76"),
        QStringLiteral("\U0001F90D"),   QStringLiteral("\U0001F496"),   QStringLiteral("\U0001F497"),
        QStringLiteral("\U0001F493"),   QStringLiteral("\U0001F49E"),   QStringLiteral("\U0001F495"),
        QStringLiteral("\U0001F498"),   QStringLiteral("\U0001F49D"),
        QStringLiteral("\u2764\uFE0F\u200D\U0001F525")};
    static const QStringList laughs{QStringLiteral("\U0001F602"), QStringLiteral("\U0001F923"),
                                    QStringLiteral("\U0001F606"), QStringLiteral("\U0001F601"),
                                    QStringLiteral("\U0001F639")};
    static const QStringList confetti{QStringLiteral("\U0001F389"), QStringLiteral("\U0001F38A"),
                                      QStringLiteral("\U0001F44F"), QStringLiteral("\U0001F973"),
                                      QStringLiteral("\U0001F64C")};
    if (hearts.contains(emoji)) return BurstKind::Heart;
    if (laughs.contains(emoji)) return BurstKind::Laugh;
    if (confetti.contains(emoji)) return BurstKind::Confetti;
    return BurstKind::Sparkle;
}

double unitInterval(double x) {
    // NaN is handled first because std::clamp passes NaN through unchanged.
    if (std::isnan(x)) return 0;
    return std::clamp(x, 0.0, 1.0);
}

// 1 − (1 − x)³: 0 gives 0, 0.5 gives 0.875 and 1 gives 1.
double easeOutCubic(double x) {
    const double p = 1 - x;
    return 1 - p * p * p;
}

// The two halves meet at 0.5. For example, 0.25 gives 0.0625 and 0.75 gives 0.9375.
double easeInOutCubic(double x) {
    if (x < 0.5) return 4 * x * x * x;
    const double p = -2 * x + 2;
    return 1 - p * p * p / 2;
}

// Overshoots 1 before it settles: 0 gives 0, 0.8 gives about 1.047 and 1 gives 1.
double easeOutBack(double x) {
    constexpr double c1 = 1.70158;
    constexpr double c3 = c1 + 1;
    const double p = x - 1;
    return 1 + c3 * p * p * p + c1 * p * p;
}

double badgeScale(double t) {
    // The negated test also catches NaN. The result is two half-sine swells: +0.1 at its peak at t
    // = 0.18, flat 1 from 0.36 to 0.62, then +0.16 at its peak at t = 0.81.
    if (!(t > 0 && t < 1)) return 1;
    return 1 + 0.1 * std::sin(kPi * unitInterval(t / 0.36)) + 0.16 * std::sin(kPi * unitInterval((t - 0.62) / 0.38));
}

std::optional<BurstFrame> reactionBurstFrame(BurstKind kind, double t, QPointF origin, QSizeF box) {
    const double w = box.width();
    const double h = box.height();
    if (!(t > 0 && t < 1) || !finitePositive(w) || !finitePositive(h)) return std::nullopt;

    BurstFrame f;
    // Example for a 200 × 100 box with origin (20, 80): s = min(60, 48, 52) = 48 and margin =
    // 31.2. The peak x moves toward the centre by at most 56, giving 76. The peak y rises by
    // min(32, 62), giving 48. The control point is (48, max(31.2, 26)) = (48, 31.2).
    const double s = std::min({0.3 * w, 0.48 * h, 52.0});
    f.glyphSize = s;
    // A non-finite origin falls back to the middle of the box, three quarters of the way down.
    const double ox = std::isfinite(origin.x()) ? clampTo(origin.x(), 0, w) : 0.5 * w;
    const double oy = std::isfinite(origin.y()) ? clampTo(origin.y(), 0, h) : 0.75 * h;
    f.origin = {ox, oy};
    const double margin = 0.65 * s;
    f.peak = {clampTo(ox + clampTo(0.5 * w - ox, -56, 56), margin, w - margin),
              clampTo(oy - std::min(0.32 * h, 62.0), margin, h - margin)};
    f.control = {(f.peak.x() + ox) / 2, std::max(margin, std::min(f.peak.y(), oy) - 22)};

    // r stays 0 until t = 0.48 and then eases to 1 at t = 1. Until then the emoji sits at the
    // peak, and its appearance comes from the scale growing, not from motion.
    const double r = easeInOutCubic(unitInterval((t - 0.48) / 0.52));
    f.returnPhase = r;
    // Quadratic Bézier weights that sum to 1: r = 0 gives the peak and r = 1 gives the origin.
    const double a = (1 - r) * (1 - r), b = 2 * (1 - r) * r, c = r * r;
    f.position = f.peak * a + f.control * b + f.origin * c;

    double beat = 1;
    if (kind == BurstKind::Heart) {
        // Two Gaussian pulses centred at t = 0.27 and t = 0.42 add up to 13 % and 10 % to the
        // scale.
        const double p1 = (t - 0.27) / 0.055;
        const double p2 = (t - 0.42) / 0.05;
        beat = 1 + 0.13 * std::exp(-p1 * p1) + 0.1 * std::exp(-p2 * p2);
    }
    // Grows with an overshoot over t 0..0.23, and shrinks to 43 % of that size as the return
    // completes.
    f.scale = easeOutBack(unitInterval(t / 0.23)) * beat * (1 - 0.57 * r);
    // A wobble that fades with r. Laughs swing 0.18 rad over 7 half-periods of t; other kinds
    // swing 0.07 rad over 3.
    const double k = kind == BurstKind::Laugh ? 0.18 : 0.07;
    const double n = kind == BurstKind::Laugh ? 7 : 3;
    f.rotation = k * std::sin(kPi * t * n) * (1 - r);
    // Fades in over the first 0.08 of t and out over the last 0.2.
    f.opacity = unitInterval(t / 0.08) * (1 - unitInterval((t - 0.8) / 0.2));

    const double shorter = std::min(w, h);
    const double reach = std::min(0.34 * shorter, 46.0);
    for (int i = 0; i < 8; ++i) {
        // Each particle starts 0.012 later than the one before and lives for 0.68 of t. Particle 0
        // runs from 0.06 to 0.74 and particle 7 from 0.144 to 0.824. Outside that span its slot
        // stays empty.
        const double u = unitInterval((t - 0.06 - 0.012 * i) / 0.68);
        if (u == 0 || u == 1) continue;
        // Eight directions 45° apart, the first pointing straight up because y grows downward.
        const double angle = i * kPi / 4 - kPi / 2;
        const double distance = (0.65 * easeOutCubic(u) + 0.35) * reach;
        // The half extent cycles through 3, 4 and 5, shrinks to 65 % by the end of life, and is
        // capped at 0.18 of the shorter side.
        const double g = std::min(((i % 3) + 3) * (1 - 0.35 * u), 0.18 * shorter);
        // Heart particles rise up to 18 px; the others sink with u².
        const double drift = kind == BurstKind::Heart ? -18 * u : 8 * u * u;
        BurstParticle p;
        // Clamped by g so that the whole shape stays inside the box.
        p.position = {clampTo(f.peak.x() + std::cos(angle) * distance, g, w - g),
                      clampTo(f.peak.y() + std::sin(angle) * distance + drift, g, h - g)};
        p.size = g;
        p.colour = i % 4;
        // Peaks at 0.85 halfway through the particle's life.
        p.opacity = 0.85 * std::sin(kPi * u);
        // Confetti spins 4 rad over its life; the other kinds only tilt by a share of their
        // direction.
        p.rotation = kind == BurstKind::Confetti ? angle + 4 * u : 0.12 * angle;
        f.particles[static_cast<std::size_t>(i)] = p;
    }
    return f;
}

// Heart: two cubics joining a notch at (0, −0.5g) and a point at (0, 0.85g). Confetti: a rounded
// strip 0.8g wide and 2g tall. Laugh and Sparkle share a four-point star with its tips at g and
// its inner corners at 0.3g.
QPainterPath burstParticleShape(BurstKind kind, double g) {
    QPainterPath path;
    switch (kind) {
    case BurstKind::Heart:
        path.moveTo(0, 0.85 * g);
        path.cubicTo(-1.7 * g, -0.1 * g, -0.7 * g, -1.4 * g, 0, -0.5 * g);
        path.cubicTo(0.7 * g, -1.4 * g, 1.7 * g, -0.1 * g, 0, 0.85 * g);
        path.closeSubpath();
        break;
    case BurstKind::Confetti:
        path.addRoundedRect(QRectF(QPointF(-0.4 * g, -g), QPointF(0.4 * g, g)), 1, 1);
        break;
    case BurstKind::Laugh:
    case BurstKind::Sparkle:
        path.moveTo(0, -g);
        path.lineTo(0.3 * g, -0.3 * g);
        path.lineTo(g, 0);
        path.lineTo(0.3 * g, 0.3 * g);
        path.lineTo(0, g);
        path.lineTo(-0.3 * g, 0.3 * g);
        path.lineTo(-g, 0);
        path.lineTo(-0.3 * g, -0.3 * g);
        path.closeSubpath();
        break;
    }
    return path;
}

ReactionBurstParticles::ReactionBurstParticles(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    // Takes no buttons and no hover, so pointer input passes to the items below.
    setAcceptedMouseButtons(Qt::NoButton);
    setAcceptHoverEvents(false);
}

void ReactionBurstParticles::setEmoji(const QString& emoji) {
    // An equal value returns early: no recompute and no inputChanged, which all three inputs
    // share.
    if (emoji == emoji_) return;
    emoji_ = emoji;
    kind_ = burstKindOf(emoji);
    recompute();
    Q_EMIT inputChanged();
}

void ReactionBurstParticles::setProgress(double progress) {
    if (progress == progress_) return;
    progress_ = progress;
    recompute();
    Q_EMIT inputChanged();
}

void ReactionBurstParticles::setOrigin(QPointF origin) {
    if (origin == origin_) return;
    origin_ = origin;
    recompute();
    Q_EMIT inputChanged();
}

// QML rotation is in degrees, while the frame is in radians.
double ReactionBurstParticles::glyphRotation() const { return frame_ ? frame_->rotation * 180 / kPi : 0; }

int ReactionBurstParticles::paintedParticles() const {
    if (!frame_) return 0;
    return static_cast<int>(std::count_if(frame_->particles.begin(), frame_->particles.end(),
                                          [](const auto& p) { return p.has_value(); }));
}

void ReactionBurstParticles::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    // Only a change of size alters the frame; a move alone does not.
    if (newGeometry.size() != oldGeometry.size()) recompute();
}

void ReactionBurstParticles::recompute() {
    // An empty emoji gives no frame. Because progress_ starts at 1, there is also no frame until
    // the progress enters (0, 1).
    frame_ = emoji_.isEmpty() ? std::nullopt : reactionBurstFrame(kind_, progress_, origin_, size());
    // Every input that moves a particle (kind, progress, peak) comes through here.
    update();
    Q_EMIT frameChanged();
}

// Each particle is translated and rotated so that its shape is drawn around its own centre.
// save/restore keeps these transforms from piling up across particles.
void ReactionBurstParticles::paint(QPainter* painter) {
    if (!frame_) return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    for (const auto& particle : frame_->particles) {
        if (!particle) continue;
        QColor colour = QColor::fromRgb(kBurstColours[static_cast<std::size_t>(particle->colour)]);
        colour.setAlphaF(static_cast<float>(particle->opacity));
        painter->save();
        painter->translate(particle->position);
        painter->rotate(particle->rotation * 180 / kPi);
        painter->setBrush(colour);
        painter->drawPath(burstParticleShape(kind_, particle->size));
        painter->restore();
    }
}

}  // namespace hushwren
