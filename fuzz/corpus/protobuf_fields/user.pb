*
¢úóØÀ†¢çšList the files