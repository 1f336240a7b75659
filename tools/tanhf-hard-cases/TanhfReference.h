#pragma once

// The correctly rounded tanhf, for proofs and for finding the arguments a
// fast evaluation cannot round by itself. Two ingredients: how close a value
// lies to a rounding boundary between floats, and the exact result from MPFR
// for the few arguments where that closeness leaves the rounding in doubt.

#include <mpfr.h>

#include <cmath>

namespace tanhfreference
{
    // How far positive y lies from the nearest midpoint between two floats of
    // its binade, in 2^-29ths of that binade's float spacing (one unit is the
    // spacing of doubles there). Rounding y to float is only in doubt when y
    // is off the exact value by at least this much. Values from 2^-126 on.
    template <typename Real>
    double unitsFromMidpoint (Real y) noexcept
    {
        if (! (y > 0) || std::isinf (y))
            return 1.0e9;
        int e = 0;
        const Real mantissa = std::frexp (y, &e);      // in [0.5, 1)
        const Real scaled = std::ldexp (mantissa, 24); // float spacing 1, exact
        const Real fraction = scaled - std::floor (scaled);
        return (double) std::fabs (fraction - (Real) 0.5) * 0x1p29;
    }

    // tanh (x) rounded to the nearest float, exactly.
    inline float tanhfByMpfr (float x) noexcept
    {
        mpfr_t m;
        mpfr_init2 (m, 24);
        mpfr_set_flt (m, x, MPFR_RNDN);
        mpfr_tanh (m, m, MPFR_RNDN);
        const float y = mpfr_get_flt (m, MPFR_RNDN);
        mpfr_clear (m);
        return y;
    }

    // tanh (x) to 160 bits, scaled like unitsFromMidpoint: the exact distance.
    inline double exactUnitsFromMidpoint (float x) noexcept
    {
        mpfr_t m;
        mpfr_init2 (m, 160);
        mpfr_set_flt (m, x, MPFR_RNDN);
        mpfr_tanh (m, m, MPFR_RNDN);
        long e = 0;
        mpfr_get_d_2exp (&e, m, MPFR_RNDN); // m = f · 2^e, f in [0.5, 1)
        mpfr_mul_2si (m, m, 24 - e, MPFR_RNDN);
        mpfr_frac (m, m, MPFR_RNDN);
        mpfr_sub_d (m, m, 0.5, MPFR_RNDN);
        mpfr_abs (m, m, MPFR_RNDN);
        mpfr_mul_2si (m, m, 29, MPFR_RNDN);
        const double units = mpfr_get_d (m, MPFR_RNDN);
        mpfr_clear (m);
        return units;
    }

    // The correctly rounded tanhf from the double-precision tanh, which is
    // within a few units of the exact value; MPFR settles the arguments whose
    // double result lies within 64 units of a midpoint.
    inline float correctlyRoundedTanhf (float x) noexcept
    {
        const double d = std::tanh ((double) x);
        if (std::fabs (x) >= 0x1p-126f && unitsFromMidpoint (std::fabs (d)) < 64.0)
            return tanhfByMpfr (x);
        return (float) d;
    }
}
