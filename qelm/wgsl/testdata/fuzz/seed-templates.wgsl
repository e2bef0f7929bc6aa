var a: array<vec2<vec2<f32>>>; const b = a >> 2u; let c = 1.5e-3f + 0x1Fu;
