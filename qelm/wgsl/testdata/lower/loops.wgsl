fn sum(n: i32) -> i32 {
  var total = 0;
  for (var i = 0; i < n; i++) {
    if (i == 3) {
      continue;
    }
    total += i;
  }
  var j = 0u;
  while (j < 4u) {
    j = j + 1;
  }
  loop {
    let k = total * 2;
    if (k > 100) {
      break;
    }
    continuing {
      total = total + k;
    }
  }
  return total;
}
