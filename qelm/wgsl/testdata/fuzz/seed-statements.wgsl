fn g() { loop { if c { break; } continuing { i = i + 1; } } switch x { case 1, 2, default: {} } for (;;) {} }
ÿ?#
