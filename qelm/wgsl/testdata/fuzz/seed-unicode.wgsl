/* outer /* inner */ still */ // line
fn été() { let α = 1; }
