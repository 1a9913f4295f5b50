// The reaction burst's geometry against values worked out by hand from its formulas: the chip's
// swell, the emoji's path, scale, turn and fade for each kind, the eight particles (their clamping
// to the box and when they are absent), and the frames that draw nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "ui/app/reaction_burst.h"

namespace hushwren {
namespace {

// NaN and the infinities exercise the guards against non-finite progress, origins and boxes.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// This absolute tolerance applies to every near comparison; the expected values are written to
// full double precision.
constexpr double kTolerance = 1e-9;

// Compares the coordinates one at a time, so a failure names the axis and, through what, the
// point.
void expectPoint(QPointF actual, QPointF expected, const char* what) {
    EXPECT_NEAR(actual.x(), expected.x(), kTolerance) << what;
    EXPECT_NEAR(actual.y(), expected.y(), kTolerance) << what;
}

// The samples pin the curve. It is 1 at t 0, 0.5 and 1. A first swell peaks at 1.1 at 0.18 and
// eases to 1.05 at 0.3; a larger one reaches 1.16 at 0.81 and is down to about 1.064 at 0.95. Any
// t before 0, after 1 or not finite gives 1.
TEST(ReactionBurstTest, BadgeScaleSwellsOnTheWayOutAndOnLanding) {
    struct Case {
        double t;
        double scale;
    };
    const std::vector<Case> cases{
        {-0.5, 1.0},  {0.0, 1.0},   {0.18, 1.1},  {0.3, 1.05},          {0.5, 1.0},
        {0.81, 1.16}, {0.95, 1.0642712679444752}, {1.0, 1.0},           {1.5, 1.0},
        {kNaN, 1.0},  {kInf, 1.0},  {-kInf, 1.0},
    };
    for (const Case& c : cases) EXPECT_NEAR(badgeScale(c.t), c.scale, kTolerance) << "t = " << c.t;
}

// Both heart forms, with and without U+FE0F, are Heart. A sequence joined by U+200D is classed as
// Heart by its leading emoji, while its trailing emoji alone, U+1F525, is Sparkle. Empty text and
// a plain word also fall to Sparkle.
TEST(ReactionBurstTest, KindOfAnEmoji) {
    struct Case {
        const char* emoji;
        BurstKind kind;
    };
    const std::vector<Case> cases{
        {"\u2665\uFE0F", BurstKind::Heart},          {"\u2764\uFE0F", BurstKind::Heart},
        {"\U0001FA77", BurstKind::Heart},            {"\U0001F90D", BurstKind::Heart},
        {"\u2764\uFE0F\u200D\U0001F525", BurstKind::Heart},
        {"\U0001F602", BurstKind::Laugh},            {"\U0001F639", BurstKind::Laugh},
        {"\U0001F389", BurstKind::Confetti},         {"\U0001F64C", BurstKind::Confetti},
        {"\U0001F44D", BurstKind::Sparkle},          {"\U0001F525", BurstKind::Sparkle},
        {"", BurstKind::Sparkle},                    {"heart", BurstKind::Sparkle},
    };
    for (const Case& c : cases) EXPECT_EQ(burstKindOf(QString::fromUtf8(c.emoji)), c.kind) << c.emoji;
}

// colour is an index; the expected particles cycle through 0 to 3 twice.
struct ExpectedParticle {
    QPointF position;
    double size;
    int colour;
    double opacity;
    double rotation;
};

// name, kind, t, origin and box are the inputs, and the rest is the expected frame. particles has
// one slot per particle, and a slot is empty where that particle is not drawn.
struct FrameCase {
    const char* name;
    BurstKind kind;
    double t;
    QPointF origin;
    QSizeF box;
    double glyphSize;
    QPointF peak;
    QPointF control;
    QPointF position;
    double scale;
    double rotation;
    double opacity;
    std::vector<std::optional<ExpectedParticle>> particles;
};

TEST(ReactionBurstTest, FramesFollowTheFormulas) {
    // Marks a slot whose particle is not drawn in that frame.
    const std::optional<ExpectedParticle> none;
    // In the first case the control point's x, 68, lies halfway between the origin's 40 and the
    // peak's 96, and its y is 22 above the peak; at t 0.3 the emoji sits exactly on the peak. In
    // the laugh case the peak stops at y 33.8, and particle 0 sits at y 2.0117…, exactly its own
    // size. A NaN and infinite origin gets the same peak and control as origin (150, 150).
    // Particles start in turn, so at t 0.07 only particle 0 exists. At 0.9 all are gone while the
    // emoji still shows at opacity 0.5. Only confetti spreads the particle turns widely; the other
    // kinds share one small fixed series.
    const std::vector<FrameCase> cases{
        {"heart rising, first beat (chip low at the left)", BurstKind::Heart, 0.3, {40, 170}, {300, 200}, 52,
         {96, 108}, {68, 86}, {96, 108}, 1.0968605522174215, 0.021631189606246326, 1.0,
         {ExpectedParticle{{96.0, 63.74738449012823}, 2.6294117647058823, 0, 0.760888797651803, -0.18849555921538758},
          ExpectedParticle{{122.31758171429085, 75.6471241680621}, 3.530588235294118, 1, 0.738725604359699, -0.09424777960769379},
          ExpectedParticle{{132.5005515163851, 102.28235294117647}, 4.444117647058824, 2, 0.7142924608922088, 0.0},
          ExpectedParticle{{121.27503691876632, 127.87503691876631}, 2.685, 3, 0.6876644452187052, 0.09424777960769379},
          ExpectedParticle{{96.0, 137.86658758396092}, 3.604705882352941, 0, 0.6589233796944604, 0.18849555921538758},
          ExpectedParticle{{71.87812188730948, 127.35717223033758}, 4.536764705882353, 1, 0.6281575796375601, 0.2827433388230814},
          ExpectedParticle{{62.763045959698765, 103.55294117647058}, 2.7405882352941178, 2, 0.5954615819542971, 0.37699111843077515},
          ExpectedParticle{{73.14747188093905, 81.01806011623319}, 3.6788235294117646, 3, 0.560935854646914, 0.47123889803846897}}},
        {"laugh flying back, peak and particles clamped to the top", BurstKind::Laugh, 0.7, {260, 30}, {300, 200}, 52,
         {204, 33.8}, {232, 33.8}, {220.9631315430132, 33.45132596918586}, 0.8273395539371872, 0.038774107801248035, 1.0,
         {ExpectedParticle{{204.0, 2.011764705882353}, 2.011764705882353, 0, 0.15618709014408555, -0.18849555921538758},
          ExpectedParticle{{236.51745741461616, 8.105795180539552}, 2.707058823529412, 1, 0.2022449157862266, -0.09424777960769379},
          ExpectedParticle{{249.97507217585996, 40.36498269896194}, 3.414705882352942, 2, 0.24768128485592644, 0.0},
          ExpectedParticle{{236.4973950695652, 72.6090905712953}, 2.0673529411764706, 3, 0.2923565808388396, 0.09424777960769379},
          ExpectedParticle{{204.0, 85.79858839812741}, 2.781176470588236, 0, 0.3361335258399621, 0.18849555921538758},
          ExpectedParticle{{171.54032833599393, 72.07974086815831}, 3.5073529411764715, 1, 0.3788776024100583, 0.2827433388230814},
          ExpectedParticle{{158.1335975575005, 39.381730103806234}, 2.1229411764705883, 2, 0.4204574668898126, 0.37699111843077515},
          ExpectedParticle{{171.60128997906384, 6.749663681485998}, 2.855294117647059, 3, 0.4607453530015824, 0.47123889803846897}}},
        {"confetti spinning in a small box", BurstKind::Confetti, 0.3, {60, 50}, {120, 60}, 28.799999999999997,
         {60, 30.8}, {60, 18.72}, {60, 30.8}, 1.0, 0.021631189606246326, 1.0,
         {ExpectedParticle{{60.0, 14.98885813148789}, 2.6294117647058823, 0, 0.760888797651803, -0.15903162091254375},
          ExpectedParticle{{71.67127536894638, 20.02810179368338}, 3.530588235294118, 1, 0.738725604359699, 0.5557783071907869},
          ExpectedParticle{{76.18720110726643, 31.60719723183391}, 4.444117647058824, 2, 0.7142924608922088, 1.2705882352941176},
          ExpectedParticle{{71.20892941614854, 42.72892941614854}, 2.685, 3, 0.6876644452187052, 1.985398163397448},
          ExpectedParticle{{60.0, 46.93688083044983}, 3.604705882352941, 0, 0.6589233796944604, 2.700208091500779},
          ExpectedParticle{{49.302471445676375, 42.05808218754162}, 4.536764705882353, 1, 0.6281575796375601, 3.4150180196041093},
          ExpectedParticle{{45.26013342560554, 31.288304498269902}, 2.7405882352941178, 2, 0.5954615819542971, 4.12982794770744},
          ExpectedParticle{{49.86540057328602, 21.08643863556976}, 3.6788235294117646, 3, 0.560935854646914, 4.84463787581077}}},
        {"confetti fading, origin outside the box, particles done", BurstKind::Confetti, 0.9, {-20, 500}, {120, 60},
         28.799999999999997, {56, 40.8}, {28, 18.8}, {1.5930814747382804, 57.7070410285553}, 0.4462152935821575,
         0.001611037483108966, 0.5, {none, none, none, none, none, none, none, none}},
        {"sparkle with an origin that is not finite", BurstKind::Sparkle, 0.5, {kNaN, kInf}, {300, 200}, 52,
         {150, 88}, {150, 66}, {150.0, 87.9899918351855}, 0.9998702776513427, -0.06998406918525263, 1.0,
         {ExpectedParticle{{150.0, 46.66403419499288}, 2.320588235294118, 0, 0.7608887976518032, -0.18849555921538758},
          ExpectedParticle{{181.4508653466453, 59.7184080097561}, 3.118823529411765, 1, 0.7807139378840345, -0.09424777960769379},
          ExpectedParticle{{194.25032965601466, 90.99404844290657}, 3.9294117647058826, 2, 0.7981401065227981, 0.0},
          ExpectedParticle{{181.1132137556139, 121.9370199839876}, 2.3761764705882356, 3, 0.8131137565753747, 0.09424777960769379},
          ExpectedParticle{{150.0, 134.38699873804194}, 3.1929411764705886, 0, 0.8255888771286968, 0.18849555921538758},
          ExpectedParticle{{119.2885753709472, 121.20969452524658}, 4.022058823529412, 1, 0.8355271347313165, 0.2827433388230814},
          ExpectedParticle{{106.88807343781804, 90.34297577854672}, 2.431764705882353, 2, 0.8428979911841313, 0.37699111843077515},
          ExpectedParticle{{119.76007921004057, 59.952743569902175}, 3.267058823529412, 3, 0.8476787973779198, 0.47123889803846897}}},
        {"heart just appearing: only the first particle has started", BurstKind::Heart, 0.07, {150, 150}, {300, 200},
         52, {150, 88}, {150, 66}, {150, 88}, 0.9139667933005777, 0.04290349375570836, 0.875,
         {ExpectedParticle{{150.0, 70.33548016741298}, 2.9845588235294116, 0, 0.03925593984887868, -0.18849555921538758},
          none, none, none, none, none, none, none}},
    };
    for (const FrameCase& c : cases) {
        // Names the case in every failure below, since the checks themselves carry no case name.
        SCOPED_TRACE(c.name);
        const auto frame = reactionBurstFrame(c.kind, c.t, c.origin, c.box);
        // The frame is optional; ASSERT stops the test here because the checks below dereference
        // it.
        ASSERT_TRUE(frame.has_value());
        EXPECT_NEAR(frame->glyphSize, c.glyphSize, kTolerance);
        expectPoint(frame->peak, c.peak, "peak");
        expectPoint(frame->control, c.control, "control point");
        expectPoint(frame->position, c.position, "position");
        EXPECT_NEAR(frame->scale, c.scale, kTolerance);
        EXPECT_NEAR(frame->rotation, c.rotation, kTolerance);
        EXPECT_NEAR(frame->opacity, c.opacity, kTolerance);
        // The sizes must match before indexing; every case lists eight slots, even when some are
        // empty.
        ASSERT_EQ(c.particles.size(), frame->particles.size());
        for (std::size_t i = 0; i < c.particles.size(); ++i) {
            SCOPED_TRACE("particle " + std::to_string(i));
            const auto& expected = c.particles[i];
            const auto& actual = frame->particles[i];
            // A drawn particle where none is expected, or the reverse, fails here; fields are
            // compared only when one is expected.
            ASSERT_EQ(actual.has_value(), expected.has_value());
            if (!expected) continue;
            expectPoint(actual->position, expected->position, "particle position");
            EXPECT_NEAR(actual->size, expected->size, kTolerance);
            EXPECT_EQ(actual->colour, expected->colour);
            EXPECT_NEAR(actual->opacity, expected->opacity, kTolerance);
            EXPECT_NEAR(actual->rotation, expected->rotation, kTolerance);
        }
    }
}

// No frame comes at the rest points 0 and 1, outside them, or for NaN progress. None comes either
// for a box with zero, negative, NaN or infinite size. The origin {10, 10} is the same in every
// case.
TEST(ReactionBurstTest, NothingOutsideTheRunOrWithoutABox) {
    struct Case {
        const char* name;
        double t;
        QSizeF box;
    };
    const std::vector<Case> cases{
        {"at rest before", 0.0, {300, 200}},       {"at rest after", 1.0, {300, 200}},
        {"before the start", -0.2, {300, 200}},    {"past the end", 1.2, {300, 200}},
        {"progress not a number", kNaN, {300, 200}},
        {"no width", 0.5, {0, 200}},               {"negative height", 0.5, {300, -5}},
        {"width not a number", 0.5, {kNaN, 200}},  {"infinite height", 0.5, {300, kInf}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(reactionBurstFrame(BurstKind::Heart, c.t, {10, 10}, c.box).has_value()) << c.name;
    }
}

// The heart's bottom, 8.5, is 0.85 × 10. The point (0, −7) lies above the notch at −5 and so falls
// outside, while (−5, −5) falls inside. Confetti is 8 by 20. The star's box is 20 by 20, yet (6,
// 6), inside that box, is outside the star.
TEST(ReactionBurstTest, ParticleShapes) {
    // A heart from (0, 0.85 g) up to its notch at (0, -0.5 g); confetti 0.8 g by 2 g; a star
    // reaching g on both axes.
    const QRectF heart = burstParticleShape(BurstKind::Heart, 10).boundingRect();
    EXPECT_NEAR(heart.bottom(), 8.5, 1e-6);
    EXPECT_NEAR(heart.center().x(), 0, 1e-6);
    EXPECT_TRUE(burstParticleShape(BurstKind::Heart, 10).contains(QPointF(-5, -5)));
    EXPECT_FALSE(burstParticleShape(BurstKind::Heart, 10).contains(QPointF(0, -7)));
    EXPECT_EQ(burstParticleShape(BurstKind::Confetti, 10).boundingRect(), QRectF(-4, -10, 8, 20));
    EXPECT_EQ(burstParticleShape(BurstKind::Sparkle, 10).boundingRect(), QRectF(-10, -10, 20, 20));
    EXPECT_FALSE(burstParticleShape(BurstKind::Sparkle, 10).contains(QPointF(6, 6)));
}

// The layer takes its inputs one setter at a time and draws nothing at rest. Given the inputs of
// the first frame case, it shows that case's scale, glyph position and eight particles.
TEST(ReactionBurstTest, PaintedLayerFollowsItsInputs) {
    ReactionBurstParticles layer;
    layer.setSize({300, 200});
    layer.setEmoji(QStringLiteral("\u2665\uFE0F"));
    layer.setOrigin({40, 170});
    EXPECT_FALSE(layer.active()) << "at rest (progress 1) nothing is drawn";
    layer.setProgress(0.3);
    ASSERT_TRUE(layer.active());
    EXPECT_EQ(layer.paintedParticles(), 8);
    EXPECT_NEAR(layer.glyphScale(), 1.0968605522174215, kTolerance);
    expectPoint(layer.glyphPosition(), {96, 108}, "glyph");
    // A zero width invalidates the frame, as in the no-width case, so the layer turns inactive and
    // paints no particles.
    layer.setSize({0, 200});
    EXPECT_FALSE(layer.active());
    EXPECT_EQ(layer.paintedParticles(), 0);
}

}  // namespace
}  // namespace hushwren
