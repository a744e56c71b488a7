//! Three unit tests, one of them built only with the feature `extra`.

pub fn sum(values: &[u32]) -> u32 {
    values.iter().sum()
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn plain_one() {
        println!("[feature-tests] plain_one ran on the device");
        assert_eq!(sum(&[1, 2]), 3);
    }

    #[test]
    fn plain_two() {
        assert_eq!(sum(&[]), 0);
    }

    #[cfg(feature = "extra")]
    #[test]
    fn extra_feature_sums() {
        assert_eq!(sum(&[4, 5, 6]), 15);
    }
}
